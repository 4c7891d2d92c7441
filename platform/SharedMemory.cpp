#include "platform/SharedMemory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/System.h"

namespace platform {

namespace {

// Opens the block's file, creating it when absent. Another process may remove
// the file between our two opens, so a vanished file gets one more try.
int OpenBlockFile(const std::string& path, bool* existed) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    // O_EXCL fails on anything at the path, a symbolic link included, so the
    // create never follows one; O_NOFOLLOW refuses it on the second open.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      *existed = false;
      return fd;
    }
    if (errno != EEXIST) return -1;
    // O_NONBLOCK: a FIFO or device planted at the path must not hang us
    // before fstat can refuse it.
    fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
      *existed = true;
      return fd;
    }
    if (errno != ENOENT) return -1;
  }
  return -1;
}

}  // namespace

bool CSharedMemory::Open(const std::string& name, size_t size) {
  Close();
  existed_ = false;
  if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos || size == 0) {
    errno = EINVAL;
    return false;
  }
  const auto folder = GetRuntimeFolder();
  if (!folder) {
    errno = ENOENT;
    return false;
  }
  const std::string path = *folder + "/" + name;

  bool existed = false;
  const int fd = OpenBlockFile(path, &existed);
  if (fd < 0) return false;
  existed_ = existed;

  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (ok && !S_ISREG(st.st_mode)) {
    errno = EINVAL;
    ok = false;
  }
  // Grow only: shrinking would cut the block under a process that mapped more.
  if (ok && static_cast<unsigned long long>(st.st_size) < size) ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  void* data = MAP_FAILED;
  if (ok) data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  const int error = errno;
  ::close(fd);  // the mapping keeps the file open
  if (!ok || data == MAP_FAILED) {
    if (!existed) ::unlink(path.c_str());
    errno = error;
    return false;
  }
  data_ = data;
  size_ = size;
  return true;
}

void CSharedMemory::Close() {
  if (data_) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace platform
