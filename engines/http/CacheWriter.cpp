#include "CacheWriter.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "CacheFile.h"
#include "Loops.h"

namespace httpengine {
namespace {

// A full buffer is one write; the pool (1 MiB) bounds what waits for the disk.
constexpr size_t kBufferBytes = 512u * 1024;
constexpr size_t kBuffers = 2;

}  // namespace

CCacheWriter::CCacheWriter(CCacheFile& cache, CLoop& loop, std::function<void()> written)
    : cache_(cache), loop_(loop), written_(std::move(written)) {
  free_.reserve(kBuffers);  // a buffer coming back never needs memory
}

CCacheWriter::~CCacheWriter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    drop_ = true;
  }
  WaitIdle();
}

void CCacheWriter::WaitIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  room_.wait(lock, [this] { return writing_ == 0; });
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
    // While the loop still has a buffer of ours, this one goes on filling:
    // the loop is not waiting for it, and fuller buffers mean fewer writes.
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed_) return false;
    if (!filling_ || filling_->used == 0 || writing_ > 0) return true;
  }
  Push();
  return true;
}

void CCacheWriter::Push() {
  Buffer* buffer = filling_.release();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++writing_;
  }
  if (loop_.Post([this, buffer] { Write(buffer); })) return;
  // The loop is ending (the plug-in unloads): the writes before this one
  // finish there, this one here.
  {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [this] { return writing_ == 1; });
  }
  Write(buffer);
}

void CCacheWriter::Write(Buffer* raw) {
  std::unique_ptr<Buffer> buffer(raw);
  bool write = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    write = !failed_ && !drop_;
  }
  const bool ok = !write || cache_.Append(buffer->bytes.get(), buffer->used);
  if (write && ok) written_();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ok) failed_ = true;
  free_.push_back(std::move(buffer));
  --writing_;
  room_.notify_all();
}

bool CCacheWriter::Finish() {
  if (filling_ && filling_->used > 0) Push();
  WaitIdle();
  std::lock_guard<std::mutex> lock(mutex_);
  return !failed_;
}

}  // namespace httpengine
