// The VOD cache's writes, on a thread beside the download.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace httpengine {

class CCacheFile;

/// Writes a VOD download into its cache on a thread of its own, so that
/// receiving the next bytes and writing the last ones to the file overlap on
/// two cores instead of taking turns on one. One per VOD download, made,
/// fed and ended by the source thread alone.
///
/// The source thread copies what it receives into a buffer of a small fixed
/// pool and hands the buffer over when it is full, or when the network has
/// nothing more for the moment (Flush), so a slow source's bytes are not
/// held back. It waits only while every buffer is still being written,
/// which bounds memory whatever the disk's speed. The writer thread writes
/// the buffers in order through CCacheFile::Append (which publishes the new
/// length to readers) and then calls `written`. A failed write fails every
/// later Append and Finish. `mutex_` guards the queues and the flags; the
/// buffer being filled is the source thread's alone.
class CCacheWriter {
 public:
  /// `written` runs on the writer thread after each write.
  CCacheWriter(CCacheFile& cache, std::function<void()> written);
  /// Drops what is not written yet and ends the thread: a stopped download.
  ~CCacheWriter();
  CCacheWriter(const CCacheWriter&) = delete;
  CCacheWriter& operator=(const CCacheWriter&) = delete;

  /// Starts the writer thread; false when no thread can be made.
  bool Start();
  /// Takes the next bytes of the download; false once a write has failed.
  bool Append(const char* data, size_t size);
  /// Hands over the buffer being filled, if it holds anything; false once a
  /// write has failed.
  bool Flush();
  /// Writes everything handed over and ends the thread; false when a write
  /// failed.
  bool Finish();

 private:
  struct Buffer {
    std::unique_ptr<char[]> bytes;
    size_t used = 0;
  };

  void Run();
  // Gets an empty buffer into `filling_`: a free one, a new one while the
  // pool is not all made, else the next one the writer frees.
  bool Take();
  // Hands `filling_` to the writer thread.
  void Push();
  void Quit(bool drop);

  CCacheFile& cache_;
  const std::function<void()> written_;
  std::unique_ptr<Buffer> filling_;  // source thread only
  size_t made_ = 0;                  // source thread only: buffers allocated so far
  std::mutex mutex_;
  std::condition_variable work_;  // the writer thread waits for a full buffer
  std::condition_variable room_;  // the source thread waits for a free one
  std::deque<std::unique_ptr<Buffer>> full_;  // guarded by mutex_: in order
  std::vector<std::unique_ptr<Buffer>> free_;  // guarded by mutex_
  bool failed_ = false;  // guarded by mutex_
  bool ending_ = false;  // guarded by mutex_: write what is queued, then leave
  bool drop_ = false;    // guarded by mutex_: leave without writing
  std::thread thread_;
};

}  // namespace httpengine
