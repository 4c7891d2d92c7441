#include "update/DownFile.h"

#include <fcntl.h>
#include <unistd.h>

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
  std::FILE* file = fd >= 0 ? ::fdopen(fd, "r+b") : nullptr;
  if (!file && fd >= 0) ::close(fd);
  if (!file) {
    running_ = false;
    return;
  }
  if (std::fseek(file, 0, SEEK_SET) != 0) written_ = 0;
  zentcore::IVodFileReader* reader = source_->OpenReader(0, 0, 0);
  if (!reader) {
    std::fclose(file);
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
    std::fclose(file);
    running_ = false;
    return;
  }
  while (running_ && written_ < size) {
    const uint64_t at = written_;
    const int32_t got = reader->Read(static_cast<uint32_t>(at), static_cast<uint32_t>(at >> 32), buffer.data(), kBlockSize);
    if (got >= 1) {
      const size_t put = std::fwrite(buffer.data(), 1, static_cast<size_t>(got), file);
      written_ += put;
      if (put != static_cast<size_t>(got)) break;
    } else {
      Pause();
    }
  }
  std::fflush(file);
  std::fclose(file);
  running_ = false;
}
