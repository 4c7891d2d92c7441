#include "CacheWriter.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

#include "CacheFile.h"

namespace httpengine {
namespace {

// A full buffer is one write; the pool bounds what waits for the disk.
constexpr size_t kBufferBytes = 1u << 20;
constexpr size_t kBuffers = 8;

}  // namespace

CCacheWriter::CCacheWriter(CCacheFile& cache, std::function<void()> written)
    : cache_(cache), written_(std::move(written)) {}

CCacheWriter::~CCacheWriter() { Quit(true); }

bool CCacheWriter::Start() {
  try {
    thread_ = std::thread(&CCacheWriter::Run, this);
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

bool CCacheWriter::Take() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (free_.empty() && made_ == kBuffers) room_.wait(lock, [this] { return !free_.empty() || failed_; });
    if (failed_) return false;
    if (!free_.empty()) {
      filling_ = std::move(free_.back());
      free_.pop_back();
    }
  }
  if (!filling_) {
    // Buffers are made as the download needs them: a small file never
    // costs the whole pool.
    auto buffer = std::unique_ptr<Buffer>(new (std::nothrow) Buffer);
    if (buffer) buffer->bytes.reset(new (std::nothrow) char[kBufferBytes]);
    if (!buffer || !buffer->bytes) return false;
    filling_ = std::move(buffer);
    ++made_;
  }
  filling_->used = 0;
  return true;
}

bool CCacheWriter::Append(const char* data, size_t size) {
  while (size > 0) {
    if (!filling_ && !Take()) return false;
    const size_t n = std::min(size, kBufferBytes - filling_->used);
    std::memcpy(filling_->bytes.get() + filling_->used, data, n);
    filling_->used += n;
    data += n;
    size -= n;
    if (filling_->used == kBufferBytes) Push();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  return !failed_;
}

bool CCacheWriter::Flush() {
  {
    // While the writer still has a buffer queued, this one goes on filling:
    // the writer is not waiting for it, and fuller buffers mean fewer writes.
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed_) return false;
    if (!filling_ || filling_->used == 0 || !full_.empty()) return true;
  }
  Push();
  return true;
}

void CCacheWriter::Push() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    full_.push_back(std::move(filling_));
  }
  work_.notify_one();
}

bool CCacheWriter::Finish() {
  if (filling_ && filling_->used > 0) Push();
  Quit(false);
  std::lock_guard<std::mutex> lock(mutex_);
  return !failed_;
}

void CCacheWriter::Quit(bool drop) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    (drop ? drop_ : ending_) = true;
  }
  work_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void CCacheWriter::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return !full_.empty() || ending_ || drop_; });
    if (drop_ || full_.empty()) return;
    std::unique_ptr<Buffer> buffer = std::move(full_.front());
    full_.pop_front();
    const bool write = !failed_;
    lock.unlock();
    const bool ok = !write || cache_.Append(buffer->bytes.get(), buffer->used);
    if (write && ok) written_();
    lock.lock();
    if (!ok) failed_ = true;
    free_.push_back(std::move(buffer));
    room_.notify_one();
  }
}

}  // namespace httpengine
