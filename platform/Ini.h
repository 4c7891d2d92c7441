// Reading strings from one INI file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace util {

/// Reads string values of one INI file with the private-profile rules of
/// platform/Profile.h. Names, defaults and values are UTF-16; the file is
/// 8-bit text in the ANSI code page. Holds only the path, so any number may
/// exist and each may be used from any thread.
class CIni {
 public:
  // Copies `path`; null gives an object whose reads all return the default.
  explicit CIni(const char16_t* path);
  virtual ~CIni() = default;

  const char16_t* Path() const { return path_ ? path_->c_str() : nullptr; }

  // The whole value of `key` in `section`, or a copy of `defaultValue` (empty
  // when null) when the file, section or key is missing, and also when
  // `section` or `key` is null.
  std::u16string GetString(const char16_t* section, const char16_t* key, const char16_t* defaultValue) const;

  // Copies at most `capacity` characters of the value into `buffer` and
  // returns the value's length, capped at `capacity`. A zero follows the
  // copy only when it is shorter than `capacity`: for a terminated text, pass
  // one less than the buffer's size.
  size_t GetString(const char16_t* section, const char16_t* key, char16_t* buffer, size_t capacity,
                   const char16_t* defaultValue) const;

 private:
  std::optional<std::u16string> path_;
};

}  // namespace util
