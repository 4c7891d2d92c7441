#include "update/UpdateOrigins.h"

#include <curl/curl.h>

#include <memory>
#include <optional>

#include "platform/Curl.h"

namespace {

struct UrlParts {
  std::string scheme, host, port, path;
};

std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Segments that climb or stay, also in the "..;x" form that some servers
// read as "..", and encodings that a server may decode into one.
bool PathIsClean(const std::string& path) {
  const std::string lower = Lower(path);
  for (const char* encoded : {"%2e", "%2f", "%5c", "%25"})
    if (lower.find(encoded) != std::string::npos) return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string segment = path.substr(start, end - start);
    segment = segment.substr(0, segment.find(';'));
    if (segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

// The parts of a clean URL, split by libcurl (the parser the engine fetches
// with); nullopt for a URL that has anything the prefix test cannot vouch for.
std::optional<UrlParts> ParseClean(const std::string& url) {
  for (unsigned char c : url)
    if (c <= 0x20 || c >= 0x7F || c == '\\') return std::nullopt;
  // Without the parser nothing can be vouched for: every URL is refused.
  // libcurl is opened on the first check, not linked: its TLS, Kerberos
  // and LDAP libraries would sit in the service from its start, for a check
  // most runs never make.
  const platform::CurlApi* curl = platform::Curl();
  if (!curl) return std::nullopt;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl->url(), curl->url_cleanup);
  if (!handle) return std::nullopt;
  // As written: dot segments are to be seen and refused, not resolved away.
  if (curl->url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK)
    return std::nullopt;
  auto get = [&](CURLUPart part, unsigned flags) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl->url_get(handle.get(), part, &value, flags) != CURLUE_OK || !value) return std::nullopt;
    std::string text(value);
    curl->free(value);
    return text;
  };
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY, CURLUPART_FRAGMENT})
    if (get(part, 0)) return std::nullopt;
  const auto scheme = get(CURLUPART_SCHEME, 0);
  const auto host = get(CURLUPART_HOST, 0);
  if (!scheme || !host || host->empty()) return std::nullopt;
  UrlParts parts{Lower(*scheme), Lower(*host), get(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or(""),
                 get(CURLUPART_PATH, 0).value_or("/")};
  if (!PathIsClean(parts.path)) return std::nullopt;
  return parts;
}

}  // namespace

CUpdateOrigins::CUpdateOrigins(const std::vector<std::string>& prefixes) {
  for (const std::string& prefix : prefixes) {
    if (prefix.empty()) continue;
    Origin origin;
    origin.text = prefix;
    if (const auto parts = ParseClean(prefix)) {
      origin.usable = true;
      origin.scheme = parts->scheme;
      origin.host = parts->host;
      origin.port = parts->port;
      origin.path = parts->path;
      while (!origin.path.empty() && origin.path.back() == '/') origin.path.pop_back();
    }
    origins_.push_back(std::move(origin));
  }
}

bool CUpdateOrigins::Allows(const std::string& url) const {
  for (const Origin& origin : origins_)
    if (url == origin.text) return true;
  const auto parts = ParseClean(url);
  if (!parts) return false;
  for (const Origin& origin : origins_) {
    if (!origin.usable || parts->scheme != origin.scheme || parts->host != origin.host || parts->port != origin.port)
      continue;
    const std::string& path = parts->path;
    if (path.compare(0, origin.path.size(), origin.path) != 0) continue;
    if (path.size() == origin.path.size() || path[origin.path.size()] == '/') return true;
  }
  return false;
}
