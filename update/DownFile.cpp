#include "update/DownFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

CDownFile::CDownFile(std::string targetPath) : targetPath_(std::move(targetPath)) {}

CDownFile::~CDownFile() {
  running_ = false;
  {
    boost::lock_guard<boost::recursive_mutex> lock(lock_);
    wake_.notify_all();
  }
  threads_.join_all();
}

bool CDownFile::StartWriter(zentcore::IVodFileSource* source) {
  if (!source) return false;
  if (running_) return true;
  source_ = source;
  running_ = true;
  try {
    threads_.create_thread([this] { WriterLoop(); });
  } catch (...) {
    running_ = false;
    return false;
  }
  return true;
}

void CDownFile::Pause() {
  boost::unique_lock<boost::recursive_mutex> lock(lock_);
  if (running_) wake_.wait_for(lock, boost::chrono::milliseconds(100));
}

void CDownFile::WriterLoop() {
  written_ = 0;
  // Opened for update, created when absent and not truncated: a resumed
  // download keeps what it has (a longer stale tail fails the digest check).
  // O_NOFOLLOW: a link planted at the path is never followed.
  const int fd = ::open(targetPath_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    running_ = false;
    return;
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) written_ = 0;
  zentcore::IVodFileReader* reader = source_->OpenReader(0, 0, 0);
  if (!reader) {
    ::close(fd);
    running_ = false;
    return;
  }
  uint64_t size = reader->GetSize();
  while (running_ && size == 0) {
    Pause();
    size = reader->GetSize();
  }
  std::vector<char> buffer;
  try {
    buffer.resize(kBlockSize);
  } catch (...) {
    ::close(fd);
    running_ = false;
    return;
  }
  // Whole blocks go straight to the file: no second copy through a stdio buffer.
  bool failed = false;
  while (running_ && !failed && written_ < size) {
    const uint64_t at = written_;
    const int32_t got = reader->Read(static_cast<uint32_t>(at), static_cast<uint32_t>(at >> 32), buffer.data(), kBlockSize);
    if (got < 1) {
      Pause();
      continue;
    }
    size_t done = 0;
    while (done < static_cast<size_t>(got)) {
      const ssize_t n = ::write(fd, buffer.data() + done, static_cast<size_t>(got) - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed = true;
        break;
      }
      done += static_cast<size_t>(n);
    }
    written_ += done;
  }
  ::close(fd);
  running_ = false;
}
