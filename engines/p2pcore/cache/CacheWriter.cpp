#include "CacheWriter.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "Session.h"
#include "loops/Loops.h"
#include "platform/Mutex.h"

namespace p2pcore {
namespace {

// A full buffer is one write; the pool (1 MiB) bounds what waits for the disk.
constexpr size_t kBufferBytes = 512u * 1024;
constexpr size_t kBuffers = 2;

}  // namespace

void CCacheWriter::Pages::operator()(char* bytes) const { ::munmap(bytes, kBufferBytes); }

CCacheWriter::CCacheWriter(std::shared_ptr<CSession> session, CLoop& writing, CLoop& receiving,
                           std::function<void()> room)
    : session_(std::move(session)), writing_(writing), receiving_(receiving), room_(std::move(room)) {
  free_.reserve(kBuffers);  // a buffer coming back never needs memory
}

bool CCacheWriter::Next() {
  {
    platform::CMutexLock lock(mutex_);
    if (!free_.empty()) {
      filling_ = std::move(free_.back());
      free_.pop_back();
    }
  }
  if (!filling_) {
    if (made_ == kBuffers) return false;
    // Buffers are made as the download needs them: a small file never
    // costs the whole pool.
    auto buffer = std::unique_ptr<Buffer>(new (std::nothrow) Buffer);
    if (!buffer) return false;
    void* pages = ::mmap(nullptr, kBufferBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) return false;
    buffer->bytes.reset(static_cast<char*>(pages));
    filling_ = std::move(buffer);
    ++made_;
  }
  filling_->used = 0;
  filling_->at = next_;
  return true;
}

CCacheWriter::Took CCacheWriter::Take(const char* data, size_t size) {
  {
    platform::CMutexLock lock(mutex_);
    if (failed_) return Took::kFailed;
    // All or nothing: the bytes past the buffer being filled need the next
    // one, which must be free (curl's pieces are far smaller than a buffer).
    const size_t room = filling_ ? kBufferBytes - filling_->used : 0;
    if (size > room && free_.empty() && made_ == kBuffers) {
      waiting_ = true;
      return Took::kFull;
    }
  }
  while (size > 0) {
    if (!filling_ && !Next()) {
      // No memory: the check above left a buffer for what does not fit.
      platform::CMutexLock lock(mutex_);
      failed_ = true;
      return Took::kFailed;
    }
    const size_t n = std::min(size, kBufferBytes - filling_->used);
    std::memcpy(filling_->bytes.get() + filling_->used, data, n);
    filling_->used += n;
    next_ += n;
    data += n;
    size -= n;
    if (filling_->used == kBufferBytes) Push();
  }
  return Took::kTaken;
}

void CCacheWriter::MoveTo(uint64_t at) {
  if (at == next_) return;
  if (filling_ && filling_->used > 0) Push();
  next_ = at;
  if (filling_) filling_->at = at;
}

bool CCacheWriter::Flush() {
  {
    // While the writing loop still has a buffer of ours, this one goes on
    // filling: fuller buffers mean fewer writes.
    platform::CMutexLock lock(mutex_);
    if (failed_) return false;
    if (!filling_ || filling_->used == 0 || out_ > 0) return true;
  }
  Push();
  return true;
}

bool CCacheWriter::Tight(size_t size) {
  platform::CMutexLock lock(mutex_);
  const size_t room = filling_ ? kBufferBytes - filling_->used : 0;
  if (failed_ || !free_.empty() || made_ < kBuffers || room >= size) return false;
  waiting_ = true;
  return true;
}

void CCacheWriter::Drain(std::function<void(bool ok)> done) {
  if (filling_ && filling_->used > 0) Push();
  bool now = false, ok = false;
  {
    platform::CMutexLock lock(mutex_);
    now = out_ == 0;
    ok = !failed_;
    if (!now) drained_ = std::move(done);
  }
  if (now) done(ok);
}

void CCacheWriter::Drop() {
  platform::CMutexLock lock(mutex_);
  dropped_ = true;
  drained_ = nullptr;
  waiting_ = false;
}

void CCacheWriter::Push() {
  Buffer* buffer = filling_.release();
  {
    platform::CMutexLock lock(mutex_);
    ++out_;
  }
  bool posted = false;
  try {
    posted = writing_.Post([self = shared_from_this(), buffer] { self->Write(buffer); });
  } catch (...) {
  }
  if (posted) return;
  // The writing loop is ending (the plug-in unloads), or there is no memory
  // to post the write: nothing more is written, and the download hears so.
  platform::CMutexLock lock(mutex_);
  delete buffer;
  --out_;
  failed_ = true;
}

void CCacheWriter::Write(Buffer* raw) {
  std::unique_ptr<Buffer> buffer(raw);
  bool write = false;
  {
    platform::CMutexLock lock(mutex_);
    write = !failed_ && !dropped_;
  }
  const bool ok = !write || session_->Cache().WriteAt(buffer->at, buffer->bytes.get(), buffer->used);
  if (write && ok) session_->WakeServer();
  std::function<void(bool)> drained;
  bool room = false;
  bool result = false;
  {
    platform::CMutexLock lock(mutex_);
    if (!ok) failed_ = true;
    free_.push_back(std::move(buffer));
    --out_;
    room = std::exchange(waiting_, false) || (!ok && !dropped_);
    if (out_ == 0) drained.swap(drained_);
    result = !failed_;
  }
  if (room) Back(room_);
  if (drained) {
    std::function<void()> tell;
    try {
      tell = [drained, result] { drained(result); };
    } catch (...) {
    }
    Back(tell);
  }
}

void CCacheWriter::Back(const std::function<void()>& task) {
  // At unload the receiving loop may be gone before this loop: then the
  // download is over anyway.
  bool posted = false;
  if (task) {
    try {
      posted = receiving_.Post([self = shared_from_this(), task] { task(); });
    } catch (...) {
    }
  }
  if (posted) return;
  {
    platform::CMutexLock lock(mutex_);
    if (dropped_) return;  // the download is over: nobody waits
  }
  // News the download cannot hear (no memory to post it) would leave it
  // paused, or waiting for its drain, for ever: the source ends here
  // instead, and its players hear the end.
  try {
    session_->Events().PostText("The engine ran out of memory");
  } catch (...) {
  }
  session_->EndSource(false);
}

}  // namespace p2pcore
