// A growable byte buffer that allocates in whole blocks, with process-wide
// accounting of the blocks in use.
#pragma once

#include <cstddef>
#include <cstdint>

/// Growable byte buffer whose capacity is a whole number of 2,048-byte blocks,
/// never more than 10,240 blocks. An empty buffer owns no memory. One owner,
/// one thread at a time; the block counters are shared by every buffer of the
/// process and may be read from any thread.
class BlockBuffer {
 public:
  static constexpr size_t kBlockSize = 2048;
  static constexpr size_t kMaxBlocks = 10240;
  static constexpr size_t kMaxBytes = kBlockSize * kMaxBlocks;

  BlockBuffer() = default;
  BlockBuffer(BlockBuffer&& other) noexcept;
  BlockBuffer& operator=(BlockBuffer&& other) noexcept;
  BlockBuffer(const BlockBuffer&) = delete;
  BlockBuffer& operator=(const BlockBuffer&) = delete;
  ~BlockBuffer();

  // Makes room for `n` more bytes, growing to the fewest blocks that hold
  // them. False when that would pass the block limit or the allocation fails;
  // the buffer is then left as it was.
  bool Reserve(size_t n) {
    if (n <= capacity_bytes() - size_) return true;
    return Grow(n);
  }

  // Appends `n` bytes (or `n` zero bytes); false, with nothing appended, when
  // the room cannot be made.
  bool Append(const void* bytes, size_t n);
  bool AppendZeros(size_t n);

  // Frees the memory; the buffer is empty again.
  void Clear();

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  size_t blocks() const { return blocks_; }
  bool empty() const { return size_ == 0; }

  // Blocks held by all buffers of the process now, and the most ever held at
  // once.
  static size_t BlocksInUse();
  static size_t PeakBlocksInUse();

 private:
  size_t capacity_bytes() const { return blocks_ * kBlockSize; }
  bool Grow(size_t n);

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t blocks_ = 0;
};
