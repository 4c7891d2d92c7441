#include "stream/BlockBuffer.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// Buffers are filled and dropped on many threads; relaxed order is enough
// because the counts are statistics, not synchronisation.
std::atomic<size_t> g_blocksInUse{0};
std::atomic<size_t> g_peakBlocksInUse{0};

void CountAllocated(size_t blocks) {
  const size_t now = g_blocksInUse.fetch_add(blocks, std::memory_order_relaxed) + blocks;
  size_t peak = g_peakBlocksInUse.load(std::memory_order_relaxed);
  while (now > peak && !g_peakBlocksInUse.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void CountFreed(size_t blocks) { g_blocksInUse.fetch_sub(blocks, std::memory_order_relaxed); }

}  // namespace

BlockBuffer::BlockBuffer(BlockBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      blocks_(std::exchange(other.blocks_, 0)) {}

BlockBuffer& BlockBuffer::operator=(BlockBuffer&& other) noexcept {
  if (this != &other) {
    Clear();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    blocks_ = std::exchange(other.blocks_, 0);
  }
  return *this;
}

BlockBuffer::~BlockBuffer() { Clear(); }

bool BlockBuffer::Grow(size_t n) {
  if (n > kMaxBytes - size_) return false;
  const size_t blocks = (size_ + n + kBlockSize - 1) / kBlockSize;
  // A fresh area rather than realloc, so a failed allocation leaves the old
  // data where it was.
  auto* area = static_cast<uint8_t*>(std::malloc(blocks * kBlockSize));
  if (!area) return false;
  if (size_) std::memcpy(area, data_, size_);
  std::free(data_);
  CountFreed(blocks_);
  CountAllocated(blocks);
  data_ = area;
  blocks_ = blocks;
  return true;
}

bool BlockBuffer::Append(const void* bytes, size_t n) {
  if (!Reserve(n)) return false;
  if (n) std::memcpy(data_ + size_, bytes, n);
  size_ += n;
  return true;
}

bool BlockBuffer::AppendZeros(size_t n) {
  if (!Reserve(n)) return false;
  if (n) std::memset(data_ + size_, 0, n);
  size_ += n;
  return true;
}

void BlockBuffer::Clear() {
  std::free(data_);
  CountFreed(blocks_);
  data_ = nullptr;
  size_ = 0;
  blocks_ = 0;
}

size_t BlockBuffer::BlocksInUse() { return g_blocksInUse.load(std::memory_order_relaxed); }

size_t BlockBuffer::PeakBlocksInUse() { return g_peakBlocksInUse.load(std::memory_order_relaxed); }
