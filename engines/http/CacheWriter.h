// The VOD cache's writes, on the stream's loop beside the download.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace httpengine {

class CCacheFile;
class CLoop;

/// Writes a VOD download into its cache on the stream's loop, so that
/// receiving the next bytes (the source thread) and writing the last ones to
/// the file (the loop) overlap on two cores instead of taking turns on one,
/// without a thread of its own. One per VOD download, made, fed and ended by
/// the source thread alone.
///
/// The source thread copies what it receives into a buffer of a small fixed
/// pool and hands the buffer to the loop when it is full, or when the
/// network has nothing more for the moment and the loop is not busy with
/// the last one (Flush), so a slow source's bytes are not held back. It
/// waits only while every buffer is still being written, which bounds
/// memory (1 MiB) whatever the disk's speed. The loop writes the buffers in
/// order through CCacheFile::Append (which publishes the new length to
/// readers) and then calls `written`. A failed write fails every later
/// Append and Finish. `mutex_` guards the pool and the flags; the buffer
/// being filled is the source thread's alone.
class CCacheWriter {
 public:
  /// `written` runs on the loop after each write.
  CCacheWriter(CCacheFile& cache, CLoop& loop, std::function<void()> written);
  /// Drops what is not written yet: a stopped download. Waits for the write
  /// the loop may be doing.
  ~CCacheWriter();
  CCacheWriter(const CCacheWriter&) = delete;
  CCacheWriter& operator=(const CCacheWriter&) = delete;

  /// Takes the next bytes of the download; false once a write has failed
  /// (or no buffer can be had).
  bool Append(const char* data, size_t size);
  /// Hands over the buffer being filled, if it holds anything and the loop
  /// has nothing of ours to write; false once a write has failed.
  bool Flush();
  /// Writes everything handed over and waits for it; false when a write
  /// failed.
  bool Finish();

 private:
  struct Buffer {
    std::unique_ptr<char[]> bytes;
    size_t used = 0;
  };

  // Gets an empty buffer into `filling_`: a free one, a new one while the
  // pool is not all made, else the next one the loop frees.
  bool Take();
  // Hands `filling_` to the loop.
  void Push();
  // On the loop (or here, when the loop has ended).
  void Write(Buffer* buffer);
  void WaitIdle();

  CCacheFile& cache_;
  CLoop& loop_;
  const std::function<void()> written_;
  std::unique_ptr<Buffer> filling_;  // source thread only
  size_t made_ = 0;                  // source thread only: buffers allocated so far
  std::mutex mutex_;
  std::condition_variable room_;  // a buffer came back
  std::vector<std::unique_ptr<Buffer>> free_;  // guarded by mutex_
  size_t writing_ = 0;   // guarded by mutex_: buffers handed to the loop
  bool failed_ = false;  // guarded by mutex_
  bool drop_ = false;    // guarded by mutex_: what comes back unwritten stays so
};

}  // namespace httpengine
