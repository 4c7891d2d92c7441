// The live relay's window over the source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace p2pcore {

/// The last `capacity` bytes of a live source, addressed by their position
/// in the stream. One writer (the download's loop) never waits for a reader;
/// each player reads at its own position, and one that fell further behind
/// than the window skips to its oldest byte: a slow player loses data from
/// the front instead of holding the source back. `mutex_` guards the bytes.
class CRingBuffer {
 public:
  explicit CRingBuffer(size_t capacity);

  void Append(const char* data, size_t size);
  /// Position one past the newest byte.
  uint64_t Written();
  /// Position of the oldest byte still held.
  uint64_t Oldest();
  /// Copies up to `max` bytes from `*at` and moves it on; a position before
  /// the window moves to the window's start first. Returns the bytes copied.
  size_t Read(uint64_t* at, char* out, size_t max);

 private:
  const size_t capacity_;
  std::mutex mutex_;
  std::vector<char> bytes_;  // grows up to capacity_ as bytes come
  uint64_t written_ = 0;
};

}  // namespace p2pcore
