// The VOD cache's writes, on a loop beside the one that receives the download.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Mutex.h"

namespace p2pcore {

class CLoop;
class CSession;

/// Writes a VOD download into its session's cache on another loop than the
/// one that receives it, so that receiving the next bytes and writing the
/// last ones overlap on two cores. Nothing in it waits: made, fed and
/// drained on the receiving loop, which copies what arrives into a buffer
/// of a small pool and hands the buffer to the writing loop when it is full,
/// or when the network has nothing more for the moment and the writing loop
/// is idle (Flush). Once every buffer is out (1 MiB), Take refuses the next
/// bytes and the download pauses; `room` runs on the receiving loop when a
/// buffer comes back, and when a write fails. The bytes go on from where the
/// last ones ended, or from where MoveTo says (a download that moved). The
/// writing loop writes each buffer at its place through CCacheFile::WriteAt
/// (which publishes what is there to readers) and wakes the players. A failed write fails every later Take, Flush and Drain. The
/// writes hold the writer and the session until they are done. `mutex_`
/// guards the pool and the flags; the buffer being filled is the receiving
/// loop's alone.
class CCacheWriter : public std::enable_shared_from_this<CCacheWriter> {
 public:
  CCacheWriter(std::shared_ptr<CSession> session, CLoop& writing, CLoop& receiving, std::function<void()> room);
  CCacheWriter(const CCacheWriter&) = delete;
  CCacheWriter& operator=(const CCacheWriter&) = delete;

  enum class Took { kTaken, kFull, kFailed };
  /// Takes the next bytes of the download whole, or none of them: kFull
  /// while no buffer can hold them (`room` comes), kFailed once a write
  /// failed or no buffer can be had.
  Took Take(const char* data, size_t size);
  /// The next bytes Take takes belong at `at` of the file.
  void MoveTo(uint64_t at);
  /// Hands over the buffer being filled, if it holds anything and the
  /// writing loop has nothing of ours; false once a write has failed.
  bool Flush();
  /// Whether the next `size` bytes may find no room: every buffer is out
  /// but the one being filled, and that one holds less. Then `room` comes
  /// once one is back, and the download can pause between two reads of the
  /// network rather than in the middle of one (where curl keeps a copy of
  /// what it read and was refused).
  bool Tight(size_t size);
  /// Hands over the rest; `done` runs on the receiving loop once everything
  /// is written, with false when a write failed.
  void Drain(std::function<void(bool ok)> done);
  /// What is not written yet stays so: the download stopped.
  void Drop();

 private:
  // Mapped, not taken from the heap: freed, its pages go back at once. From
  // the heap, a burst of short downloads raises malloc's mapping threshold
  // and leaves every buffer's touched pages resident in the loops' arenas.
  struct Pages {
    void operator()(char* bytes) const;
  };
  struct Buffer {
    std::unique_ptr<char, Pages> bytes;
    size_t used = 0;
    uint64_t at = 0;  // where its first byte goes in the file
  };

  // An empty buffer for `filling_`: a free one, or a new one while the pool
  // is not all made; false when there is none for now (or no memory).
  bool Next();
  void Push();
  void Write(Buffer* buffer);  // on the writing loop
  // Runs `task` on the receiving loop; when it cannot be posted there (an
  // empty `task` cannot), the source ends as failed. Never throws.
  void Back(const std::function<void()>& task);

  const std::shared_ptr<CSession> session_;
  CLoop& writing_;
  CLoop& receiving_;
  const std::function<void()> room_;
  std::unique_ptr<Buffer> filling_;  // receiving loop only
  size_t made_ = 0;                  // receiving loop only: buffers allocated so far
  uint64_t next_ = 0;                // receiving loop only: where the next byte taken goes
  platform::CMutex mutex_;
  std::vector<std::unique_ptr<Buffer>> free_ GUARDED_BY(mutex_);
  size_t out_ GUARDED_BY(mutex_) = 0;  // buffers handed to the writing loop
  bool failed_ GUARDED_BY(mutex_) = false;
  bool dropped_ GUARDED_BY(mutex_) = false;
  bool waiting_ GUARDED_BY(mutex_) = false;  // a Take was refused; `room` is owed
  std::function<void(bool)> drained_ GUARDED_BY(mutex_);  // Drain's, until out_ is 0
};

}  // namespace p2pcore
