// A whole file mapped read-only: its bytes without a copy.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

/// One owner; unmapped on destruction. Empty (Data() null) when the file
/// cannot be opened or mapped, or is empty.
class CMappedFile {
 public:
  explicit CMappedFile(const std::string& path);
  CMappedFile(const CMappedFile&) = delete;
  CMappedFile& operator=(const CMappedFile&) = delete;
  ~CMappedFile();

  const unsigned char* Data() const { return data_; }
  size_t Size() const { return size_; }

 private:
  unsigned char* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace platform
