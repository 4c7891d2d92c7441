/*
 * Turns each trace call into one finished line in a buffer shared by all callers, so formatting
 * happens under the sink's lock. The line is then written and flushed on the calling thread or, in
 * deferred mode, queued as text for a writer thread. Destroying the sink lets that thread drain
 * the queue before it ends.
 */
#include "platform/TraceLog.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "platform/System.h"

TraceSink* g_traceSink = nullptr;

// A line holds at least two characters, the line end and the terminating null.
TraceSink::TraceSink(std::FILE* out, unsigned flags, size_t lineSize)
    : flags_(flags), line_(lineSize < 2 ? 2 : lineSize), out_(out) {
  if (flags_ & kDeferred) writer_ = boost::thread(&TraceSink::WriterLoop, this);
}

TraceSink::~TraceSink() {
  {
    // Set under the lock, so the writer cannot miss the change between testing it and starting to
    // wait.
    platform::CRecursiveLock lock(lock_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (writer_.joinable()) writer_.join();
}

void TraceSink::SetEnabled(bool enabled) {
  platform::CRecursiveLock lock(lock_);
  enabled_ = enabled;
}

bool TraceSink::Trace(const char* format, ...) {
  platform::CRecursiveLock lock(lock_);
  if (!enabled_) return false;

  char* const buf = line_.data();
  const size_t size = line_.size();
  size_t used = 0;
  buf[0] = '\0';

  if ((flags_ & kJournal) && size > 4) {
    // The fourth byte copied is the terminator, which the next text overwrites.
    std::memcpy(buf, "<7>", 4);
    used = 3;
  }
  if (flags_ & kTimePrefix) {
    const std::tm local = platform::LocalTime(platform::GetSystemTime().seconds);
    used += std::strftime(buf + used, size - used, "[%Y/%m/%d  %H:%M:%S] ", &local);
  }
  if ((flags_ & kThreadPrefix) && used < size - 1) {
    const int n = std::snprintf(buf + used, size - used, "[TID:0x%x] ", platform::GetCurrentThreadId());
    // snprintf returns the length it wanted, not what fitted, hence the clamp.
    used = n < 0 ? used : std::min(size - 1, used + static_cast<size_t>(n));
  }
  if (used < size - 1) {
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buf + used, size - used, format, args);
    va_end(args);
    used = n < 0 ? used : std::min(size - 1, used + static_cast<size_t>(n));
  }
  // Each call is one line: the messages mostly come without their line end
  // ("\r\n" and "\n" ones keep theirs), and a cut line still gets one.
  if (used == 0 || buf[used - 1] != '\n') {
    // With 4096 bytes, a cut message leaves used at 4095; it drops to 4094, the line end goes
    // there and the null at 4095.
    if (used > size - 2) used = size - 2;
    buf[used++] = '\n';
  }
  buf[used] = '\0';

  if (flags_ & kDeferred) {
    pending_.append(buf, used);
    wake_.notify_one();
  } else if (out_) {
    std::fwrite(buf, 1, used, out_);
    std::fflush(out_);
  }
  return true;
}

void TraceSink::WriterLoop() {
  platform::CRecursiveLock lock(lock_);
  while (true) {
    while (!stopping_ && pending_.empty()) wake_.wait(lock);
    if (!pending_.empty()) {
      std::string text;
      text.swap(pending_);
      // Tracing threads can queue more while the file is written.
      lock.unlock();
      if (out_) {
        std::fwrite(text.data(), 1, text.size(), out_);
        std::fflush(out_);
      }
      lock.lock();
      // Looks at the queue again before stopping_, so text added during the write still goes out.
      continue;
    }
    if (stopping_) return;
  }
}

void InstallTraceSinkFromEnvironment() {
  const char* target = std::getenv("ZENTSTREAM_TRACE");
  if (!target || !*target || g_traceSink) return;
  const bool toStderr = std::strcmp(target, "-") == 0;
  std::FILE* out = toStderr ? stderr : std::fopen(target, "a");
  if (!out) return;
  const unsigned stamp = toStderr && platform::StandardErrorIsJournal() ? TraceSink::kJournal : TraceSink::kTimePrefix;
  // Lives as long as the process: traces may come until the very end.
  g_traceSink = new TraceSink(out, stamp | TraceSink::kThreadPrefix);
}
