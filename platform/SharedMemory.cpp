#include "platform/SharedMemory.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/System.h"

namespace platform {

namespace {

constexpr mode_t kBlockMode = 0644;

// A name that stays inside its folder.
bool ValidName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name.find("..") == std::string::npos;
}

// The block's path in the runtime folder; false (errno set) for a name that
// would leave it, or without a runtime folder.
bool BlockPath(const std::string& name, std::string* path) {
  if (!ValidName(name)) {
    errno = EINVAL;
    return false;
  }
  const auto folder = GetRuntimeFolder();
  if (!folder) {
    errno = ENOENT;
    return false;
  }
  *path = *folder + "/" + name;
  return true;
}

// A file we may take for the block. A second name means the inode is also
// some other file, which writing the block would overwrite; root owns the
// system service's blocks, which its clients read.
// Others may read a block but never write it.
bool IsOurBlockFile(const struct stat& st, bool forReading) {
  const uid_t me = ::geteuid();
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
  if (forReading) return (st.st_uid == me || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  return st.st_uid == me;
}


// A fresh block of `size` zero bytes at `path` in place of whatever file is
// there: made under a temporary name beside it and renamed over it, so the
// old file, and any other name it has, stays untouched.
int ReplaceBlockFile(const std::string& path, size_t size) {
  std::string temp = path + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  if (::fchmod(fd, kBlockMode) != 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0 ||
      ::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

enum class Found { kOurs, kForeign, kRefused };

// What the file open at `fd` is to a writer of the block.
Found Judge(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Found::kRefused;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return Found::kRefused;
  }
  return IsOurBlockFile(st, false) ? Found::kOurs : Found::kForeign;
}

// Opens the block's file for writing, creating it when absent. Another
// process may remove the file between our two opens, so a vanished file gets
// one more try. *existed: a file was at the path; *created: the file we hold
// is one we made.
int OpenBlockFile(const std::string& path, size_t size, bool* existed, bool* created) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    // O_EXCL fails on anything at the path, a symbolic link included, so the
    // create never follows one; O_NOFOLLOW refuses it on the second open.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kBlockMode);
    if (fd >= 0) {
      *existed = false;
      *created = true;
      if (::fchmod(fd, kBlockMode) == 0) return fd;  // whatever the umask took away
      const int error = errno;
      ::close(fd);
      ::unlink(path.c_str());
      errno = error;
      return -1;
    }
    if (errno != EEXIST) return -1;
    // O_NONBLOCK: a FIFO or device planted at the path must not hang us
    // before fstat can refuse it.
    fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0 && errno == ENOENT) continue;
    *existed = true;
    // A file we may not even open for writing is not ours either.
    if (fd < 0 && errno != EACCES && errno != EPERM) return -1;
    const Found found = fd < 0 ? Found::kForeign : Judge(fd);
    if (found == Found::kOurs) {
      *created = false;
      // An old block of ours that others could write goes back to our mode.
      if (::fchmod(fd, kBlockMode) == 0) return fd;
      const int error = errno;
      ::close(fd);
      errno = error;
      return -1;
    }
    const int error = errno;
    if (fd >= 0) ::close(fd);
    errno = error;
    if (found == Found::kRefused) return -1;
    *created = true;
    return ReplaceBlockFile(path, size);
  }
  return -1;
}

}  // namespace

bool CSharedMemory::Open(const std::string& name, size_t size) {
  Close();
  existed_ = false;
  std::string path;
  if (size == 0) {
    errno = EINVAL;
    return false;
  }
  if (!BlockPath(name, &path)) return false;

  bool existed = false, created = false;
  const int fd = OpenBlockFile(path, size, &existed, &created);
  existed_ = existed;
  if (fd < 0) return false;

  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  // Grow only: shrinking would cut the block under a process that mapped more.
  if (ok && static_cast<unsigned long long>(st.st_size) < size) ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  void* data = MAP_FAILED;
  if (ok) data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  const int error = errno;
  ::close(fd);  // the mapping keeps the file open
  if (!ok || data == MAP_FAILED) {
    if (created) ::unlink(path.c_str());
    errno = error;
    return false;
  }
  data_ = data;
  size_ = size;
  path_ = path;
  device_ = st.st_dev;
  inode_ = st.st_ino;
  return true;
}

void CSharedMemory::Close() {
  if (data_) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
  path_.clear();  // unmapped, the inode's number may go to another file
}

bool CSharedMemory::Remove() {
  if (path_.empty()) return false;
  struct stat st {};
  const bool same = ::lstat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_;
  const bool removed = same && ::unlink(path_.c_str()) == 0;
  if (same) path_.clear();  // ours is gone either way: never look again
  return removed;
}

namespace {

// The block at `path`, which is there; nullopt with EPERM when it is refused.
std::optional<std::string> ReadBlockFile(const std::string& path, size_t size, uint32_t* owner) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ELOOP) errno = EPERM;
    return std::nullopt;
  }
  struct stat st {};
  std::optional<std::string> bytes;
  if (::fstat(fd, &st) == 0 && IsOurBlockFile(st, true)) {
    std::string text(size, '\0');
    const ssize_t got = ::read(fd, text.data(), size);  // a regular file gives all it has
    if (got >= 0) {
      text.resize(static_cast<size_t>(got));
      bytes = std::move(text);
      if (owner) *owner = st.st_uid;
    }
  } else {
    errno = EPERM;
  }
  ::close(fd);
  return bytes;
}

}  // namespace

std::optional<std::string> ReadSharedMemory(const std::string& name, size_t size, std::string* foundAt,
                                            uint32_t* owner) {
  if (!ValidName(name)) {
    errno = EINVAL;
    return std::nullopt;
  }
  const auto own = GetRuntimeFolder();
  const std::vector<std::string> folders = ServiceFolders();
  if (foundAt) *foundAt = folders.front() + "/" + name;
  for (const std::string& folder : folders) {
    const std::string path = folder + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;  // nothing here: look further
    if (foundAt) *foundAt = path;
    // Our own folder passed GetRuntimeFolder's stricter test already.
    if (!(own && folder == *own) && !IsTrustedServiceFolder(folder)) {
      errno = EPERM;
      return std::nullopt;
    }
    return ReadBlockFile(path, size, owner);
  }
  errno = ENOENT;
  return std::nullopt;
}

}  // namespace platform
