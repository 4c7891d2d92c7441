// The URL-syntax test the service applies to texts (PathIsURL).
#pragma once

#include <string_view>

namespace platform {

/// True when `text` starts with a scheme of two or more characters (a letter,
/// then letters, digits, '+', '-', '.') followed by ':'. A drive letter such
/// as "c:\x" is not a URL; nothing after the colon is examined.
template <class Char>
bool PathIsURL(std::basic_string_view<Char> text) {
  auto isAlpha = [](Char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto isDigit = [](Char c) { return c >= '0' && c <= '9'; };
  if (text.empty() || !isAlpha(text[0])) return false;
  size_t i = 1;
  while (i < text.size() && (isAlpha(text[i]) || isDigit(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.'))
    ++i;
  return i >= 2 && i < text.size() && text[i] == ':';
}

inline bool PathIsURL(std::string_view text) { return PathIsURL<char>(text); }
inline bool PathIsURL(std::u16string_view text) { return PathIsURL<char16_t>(text); }

}  // namespace platform
