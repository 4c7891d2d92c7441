#include "platform/Ini.h"

#include <algorithm>

#include "platform/CodePage.h"
#include "platform/Profile.h"

namespace util {

CIni::CIni(const char16_t* path) {
  if (path) path_.emplace(path);
}

std::u16string CIni::GetString(const char16_t* section, const char16_t* key, const char16_t* defaultValue) const {
  std::u16string fallback = defaultValue ? std::u16string(defaultValue) : std::u16string();
  if (!section || !key || !path_) return fallback;
  // The value is read whole, so no retry with a larger buffer is needed.
  const std::optional<std::string> value = platform::FindPrivateProfileString(
      platform::WideToAnsi(section), platform::WideToAnsi(key), platform::WideToAnsi(*path_));
  return value ? platform::AnsiToWide(*value) : fallback;
}

size_t CIni::GetString(const char16_t* section, const char16_t* key, char16_t* buffer, size_t capacity,
                       const char16_t* defaultValue) const {
  if (!buffer || capacity == 0) return 0;
  buffer[0] = u'\0';
  const std::u16string value = GetString(section, key, defaultValue);
  const size_t length = std::min(value.size(), capacity);
  std::copy_n(value.data(), length, buffer);
  if (length < capacity) buffer[length] = u'\0';
  return length;
}

}  // namespace util
