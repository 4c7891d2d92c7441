#include "CacheFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace httpengine {

CCacheFile::~CCacheFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool CCacheFile::Create(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  return fd_ >= 0;
}

bool CCacheFile::Append(const char* data, size_t size) {
  uint64_t at = downloaded_;
  while (size > 0) {
    const ssize_t n = ::pwrite(fd_, data, size, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
    at += static_cast<uint64_t>(n);
  }
  {
    // Published under the lock, so a reader that just found nothing and is
    // about to wait cannot miss the wake-up.
    std::lock_guard<std::mutex> lock(mutex_);
    downloaded_ = at;
  }
  grown_.notify_all();
  return true;
}

void CCacheFile::SetSize(uint64_t size) {
  size_ = size;
  // Reserved at once: the file system places the file in one go instead of
  // block by block as it grows.
  if (size > 0) ::posix_fallocate(fd_, 0, static_cast<off_t>(size));
}

void CCacheFile::End() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
  }
  grown_.notify_all();
}

int64_t CCacheFile::Read(uint64_t at, void* out, size_t size, std::chrono::milliseconds wait) {
  if (size == 0) return 0;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    grown_.wait_for(lock, wait, [&] { return downloaded_ > at || ended_; });
  }
  const uint64_t have = downloaded_;
  if (have <= at) return ended_ || (size_ && at >= size_) ? -1 : 0;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(size, have - at));
  for (;;) {
    const ssize_t got = ::pread(fd_, out, n, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    return got < 0 ? -1 : got;
  }
}

}  // namespace httpengine
