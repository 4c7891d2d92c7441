#include "platform/CodePage.h"

#include <iconv.h>
#include <langinfo.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace platform {
namespace {

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr char kUtf16[] = "UTF-16LE";
constexpr char kReplacementUnit[] = {'\xFD', '\xFF'};  // U+FFFD
#else
constexpr char kUtf16[] = "UTF-16BE";
constexpr char kReplacementUnit[] = {'\xFF', '\xFD'};
#endif

// One iconv descriptor per thread and direction, reopened when the locale's
// character set changes: iconv_open is far dearer than a conversion.
class Converter {
 public:
  Converter(bool toWide) : toWide_(toWide) {}
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  ~Converter() {
    if (cd_ != reinterpret_cast<iconv_t>(-1)) ::iconv_close(cd_);
  }

  iconv_t Get() {
    const char* codeset = ::nl_langinfo(CODESET);
    if (cd_ == reinterpret_cast<iconv_t>(-1) || codeset_ != codeset) {
      if (cd_ != reinterpret_cast<iconv_t>(-1)) ::iconv_close(cd_);
      codeset_ = codeset;
      cd_ = toWide_ ? ::iconv_open(kUtf16, codeset) : ::iconv_open(codeset, kUtf16);
    }
    if (cd_ != reinterpret_cast<iconv_t>(-1)) ::iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    return cd_;
  }

 private:
  const bool toWide_;
  std::string codeset_;
  iconv_t cd_ = reinterpret_cast<iconv_t>(-1);
};

thread_local Converter t_toWide(true);
thread_local Converter t_toAnsi(false);

// Runs the whole input through `cd`, replacing what cannot be converted.
// `unit` is the input unit skipped on a bad sequence, `replacement` the
// output bytes written for it.
std::string Convert(iconv_t cd, const char* in, size_t inBytes, size_t unit, std::string_view replacement) {
  std::string out;
  out.resize(inBytes * 2 + 16);
  size_t used = 0;
  auto* src = const_cast<char*>(in);
  size_t srcLeft = inBytes;
  while (true) {
    char* dst = out.data() + used;
    size_t dstLeft = out.size() - used;
    const size_t rc = srcLeft ? ::iconv(cd, &src, &srcLeft, &dst, &dstLeft) : ::iconv(cd, nullptr, nullptr, &dst, &dstLeft);
    used = out.size() - dstLeft;
    if (rc != static_cast<size_t>(-1)) {
      if (srcLeft == 0) break;
      continue;
    }
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
    } else if (errno == EILSEQ || errno == EINVAL) {
      const size_t skip = std::min(unit, srcLeft);
      src += skip;
      srcLeft -= skip;
      if (out.size() - used < replacement.size()) out.resize(out.size() * 2 + replacement.size());
      std::memcpy(out.data() + used, replacement.data(), replacement.size());
      used += replacement.size();
      if (srcLeft == 0) break;
    } else {
      break;
    }
  }
  out.resize(used);
  return out;
}

}  // namespace

// Plain ASCII is the same bytes in every character set a Linux locale uses,
// and it is what engines and players send almost always: skip iconv for it.
bool IsAscii(std::u16string_view text) {
  return std::all_of(text.begin(), text.end(), [](char16_t c) { return c < 0x80; });
}
bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string WideToAnsi(std::u16string_view text) {
  if (text.empty()) return {};
  if (IsAscii(text)) return std::string(text.begin(), text.end());
  iconv_t cd = t_toAnsi.Get();
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};
  return Convert(cd, reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t), sizeof(char16_t),
                 "?");
}

std::string WideToAnsi(const char16_t* text) {
  return text ? WideToAnsi(std::u16string_view(text)) : std::string();
}

std::u16string AnsiToWide(std::string_view text) {
  if (text.empty()) return {};
  if (IsAscii(text)) return std::u16string(text.begin(), text.end());
  iconv_t cd = t_toWide.Get();
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};
  const std::string bytes = Convert(cd, text.data(), text.size(), 1, std::string_view(kReplacementUnit, 2));
  std::u16string out(bytes.size() / sizeof(char16_t), u'\0');
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(char16_t));
  return out;
}

std::u16string Utf8ToWide(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      out.push_back(c);
      ++p;
      continue;
    }
    int extra;
    uint32_t cp;
    uint32_t min;
    if ((c & 0xE0) == 0xC0) {
      extra = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, cp = c & 0x07, min = 0x10000;
    } else {
      out.push_back(0xFFFD);
      ++p;
      continue;
    }
    int i = 1;
    for (; i <= extra && p + i < end && (p[i] & 0xC0) == 0x80; ++i) cp = (cp << 6) | (p[i] & 0x3F);
    if (i <= extra || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(0xFFFD);
      p += i;  // skip the lead byte and the continuation bytes that belonged to it
      continue;
    }
    p += i;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string WideToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

}  // namespace platform
