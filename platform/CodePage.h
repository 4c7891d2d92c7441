// The "ANSI code page": 8-bit text in the locale's character set.
//
// The process calls setlocale(LC_ALL, "") once at start; from then on these
// convert between UTF-16 and the character set nl_langinfo(CODESET) names
// (UTF-8 in practice). Units that cannot be converted become '?' (to 8-bit)
// or U+FFFD (to UTF-16), as the Windows conversions do by default.
#pragma once

#include <string>
#include <string_view>

namespace platform {

std::string WideToAnsi(std::u16string_view text);
std::u16string AnsiToWide(std::string_view text);

// UTF-8, whatever the locale (SOAP texts are UTF-8 on the wire). Broken
// sequences become U+FFFD; lone surrogates become U+FFFD in UTF-8.
std::u16string Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::u16string_view text);

// For BSTR and other nullable inputs: null converts to an empty string.
std::string WideToAnsi(const char16_t* text);

}  // namespace platform
