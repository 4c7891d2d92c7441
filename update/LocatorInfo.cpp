#include "update/LocatorInfo.h"

#include <boost/lexical_cast.hpp>

#include <cmath>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

namespace {

constexpr std::u16string_view kDefaultScheme = u"zentms";
constexpr uint32_t kDefaultHttpPort = 80;
constexpr uint32_t kVodEnginePort = 3501;
constexpr uint32_t kLiveEnginePort = 3502;
constexpr uint32_t kMaxPort = 65535;

char16_t FoldAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool EqualsIgnoringCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

std::u16string WidenAscii(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Fills each "%s" or "%d" of `pattern` with the next of `args`, already text.
std::u16string Format(std::u16string_view pattern, std::initializer_list<std::u16string_view> args) {
  std::u16string out;
  const std::u16string_view* arg = args.begin();
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == u'%' && i + 1 < pattern.size() && (pattern[i + 1] == u's' || pattern[i + 1] == u'd') &&
        arg != args.end()) {
      out += *arg++;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// A plain substring search, not anchored to the start of a parameter, so
// "xcid=7" answers "cid": the servers' locators have always been read so.
std::optional<std::u16string_view> FindParameter(std::u16string_view query, std::u16string_view name) {
  std::u16string key(name);
  key += u'=';
  const size_t at = query.find(key);
  if (at == std::u16string_view::npos) return std::nullopt;
  const size_t begin = at + key.size();
  return query.substr(begin, query.find(u'&', begin) - begin);
}

// Digits beyond ASCII are no decimal text; lexical_cast reads bytes.
std::optional<std::string> NarrowAscii(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char16_t c : text) {
    if (c > 0x7F) return std::nullopt;
    out += static_cast<char>(c);
  }
  return out;
}

// lexical_cast takes "-1" for an unsigned type and wraps it round, so the
// text must start with a digit; it refuses blanks, trailing text and overflow.
template <typename T>
bool ToUnsigned(std::u16string_view text, T* value) {
  if (text.empty() || text[0] < u'0' || text[0] > u'9') return false;
  const std::optional<std::string> ascii = NarrowAscii(text);
  if (!ascii) return false;
  try {
    *value = boost::lexical_cast<T>(*ascii);
    return true;
  } catch (const boost::bad_lexical_cast&) {
    return false;
  }
}

// "nan" and "inf" read as doubles but are no play position.
bool ToDouble(std::u16string_view text, double* value) {
  const std::optional<std::string> ascii = NarrowAscii(text);
  if (!ascii) return false;
  try {
    *value = boost::lexical_cast<double>(*ascii);
  } catch (const boost::bad_lexical_cast&) {
    return false;
  }
  return std::isfinite(*value);
}

bool ToPort(std::u16string_view text, uint32_t* port) {
  return ToUnsigned(text, port) && *port >= 1 && *port <= kMaxPort;
}

}  // namespace

LocatorInfo::LocatorInfo(std::u16string_view scheme, std::u16string_view locator) : scheme_(scheme) {
  ParseLocator(locator);
}

void LocatorInfo::Clear() {
  std::u16string scheme = std::move(scheme_);
  *this = LocatorInfo();
  scheme_ = std::move(scheme);
}

bool LocatorInfo::ParseLocator(std::u16string_view locator) {
  Clear();
  if (Parse(locator)) return true;
  Clear();
  return false;
}

bool LocatorInfo::Parse(std::u16string_view locator) {
  if (locator.empty()) return false;

  const size_t colon = locator.find(u':');
  if (colon == std::u16string_view::npos) return false;
  if (scheme_.empty()) scheme_ = kDefaultScheme;
  if (!EqualsIgnoringCase(locator.substr(0, colon), scheme_)) return false;

  // The colon and the two characters after it (normally "//") are skipped
  // unread; a locator that ends before them has no authority at all.
  if (locator.size() < colon + 3) return false;
  const std::u16string_view rest = locator.substr(colon + 3);
  const size_t authorityEnd = rest.find(u'/');
  if (authorityEnd == std::u16string_view::npos) return false;
  const std::u16string_view authority = rest.substr(0, authorityEnd);

  std::u16string_view host = authority;
  uint32_t httpPort = kDefaultHttpPort;
  std::optional<uint32_t> enginePort;
  if (const size_t first = authority.find(u':'); first != std::u16string_view::npos) {
    host = authority.substr(0, first);
    const size_t second = authority.find(u':', first + 1);
    const std::u16string_view http = authority.substr(first + 1, second - (first + 1));
    // "host::E" names only the engine port; a lone colon must have a port after it.
    if (second == std::u16string_view::npos || !http.empty()) {
      if (!ToPort(http, &httpPort)) return false;
    }
    if (second != std::u16string_view::npos) {
      uint32_t port = 0;
      if (!ToPort(authority.substr(second + 1), &port)) return false;
      enginePort = port;
    }
  }
  // An empty host would give the engine "http://:80/...".
  if (host.empty()) return false;

  const size_t kindBegin = authorityEnd + 1;
  const size_t kindEnd = rest.find(u'/', kindBegin);
  if (kindEnd == std::u16string_view::npos) return false;
  const std::u16string_view kind = rest.substr(kindBegin, kindEnd - kindBegin);
  LocatorKind parsedKind;
  if (EqualsIgnoringCase(kind, u"live"))
    parsedKind = LocatorKind::kLive;
  else if (EqualsIgnoringCase(kind, u"vod"))
    parsedKind = LocatorKind::kVod;
  else
    return false;
  if (!enginePort) enginePort = parsedKind == LocatorKind::kVod ? kVodEnginePort : kLiveEnginePort;

  const size_t queryBegin = kindEnd + 1;
  const size_t bar = rest.find(u'|', queryBegin);
  const std::u16string_view query = rest.substr(queryBegin, bar - queryBegin);
  if (bar != std::u16string_view::npos) suffix_ = rest.substr(bar + 1);
  locator_ = locator.substr(0, locator.find(u'|'));

  const std::optional<std::u16string_view> cid = FindParameter(query, u"cid");
  if (!cid || !ToUnsigned(*cid, &channelId_)) return false;

  const std::u16string engine = WidenAscii(std::to_string(*enginePort));
  const std::u16string http = WidenAscii(std::to_string(httpPort));
  serverAddress_ = Format(u"%s:%d", {host, engine});
  if (parsedKind == LocatorKind::kLive) {
    cgiUrl_ = Format(u"http://%s:%d/cgi-bin/live.fcgi", {host, http});
    query_ = Format(u"type=live&cid=%s", {*cid});
    kind_ = LocatorKind::kLive;
    return true;
  }

  std::u16string_view hash, mime, time, size, bitrate;
  for (const auto& [name, text] : {std::pair{u"hash", &hash}, std::pair{u"mime", &mime}, std::pair{u"time", &time},
                                   std::pair{u"size", &size}, std::pair{u"bitrate", &bitrate}}) {
    const std::optional<std::u16string_view> value = FindParameter(query, name);
    if (!value) return false;
    *text = *value;
  }
  const std::u16string_view start = FindParameter(query, u"start").value_or(std::u16string_view());
  const std::u16string_view end = FindParameter(query, u"end").value_or(std::u16string_view());

  cgiUrl_ = Format(u"http://%s:%d/cgi-bin/vod.fcgi", {host, http});
  query_ = Format(u"type=vod&cid=%s&hash=%s&mime=%s&time=%s&size=%s&bitrate=%s", {*cid, hash, mime, time, size, bitrate});
  hash_ = hash;
  mime_ = mime;
  kind_ = LocatorKind::kVod;

  uint32_t time32 = 0;
  if ((!start.empty() && !ToDouble(start, &start_)) || (!end.empty() && !ToDouble(end, &end_)) ||
      !ToUnsigned(size, &size_) || !ToUnsigned(bitrate, &bitrate_) || !ToUnsigned(time, &time32))
    return false;
  time_ = time32;

  if (start_ < 0) start_ = 0;
  if (end_ < 0) end_ = 0;
  if (start_ != 0 && end_ != 0 && end_ < start_) std::swap(start_, end_);
  return true;
}

bool LocatorInfo::IsComplete() const {
  if (serverAddress_.empty() || cgiUrl_.empty() || query_.empty()) return false;
  if (kind_ == LocatorKind::kUnparsed || channelId_ == 0) return false;
  if (kind_ == LocatorKind::kVod && (hash_.empty() || mime_.empty())) return false;
  return true;
}
