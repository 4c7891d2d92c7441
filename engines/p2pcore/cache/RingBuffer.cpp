#include "RingBuffer.h"

#include <algorithm>
#include <cstring>

namespace p2pcore {

CRingBuffer::CRingBuffer(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}

void CRingBuffer::Append(const char* data, size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t capacity = capacity_;
  if (bytes_.size() < capacity) {
    // The window fills from its start before it wraps: it takes memory only
    // as the source sends, doubling up to its capacity.
    const size_t needed = static_cast<size_t>(std::min<uint64_t>(capacity, written_ + size));
    if (needed > bytes_.size()) bytes_.resize(std::min(capacity, std::max(needed, bytes_.size() * 2)));
  }
  if (size > capacity) {
    // Only the tail can be held; the rest counts as passed.
    written_ += size - capacity;
    data += size - capacity;
    size = capacity;
  }
  while (size > 0) {
    const size_t at = static_cast<size_t>(written_ % capacity);
    const size_t n = std::min(size, capacity - at);
    std::memcpy(bytes_.data() + at, data, n);
    written_ += n;
    data += n;
    size -= n;
  }
}

uint64_t CRingBuffer::Written() {
  std::lock_guard<std::mutex> lock(mutex_);
  return written_;
}

uint64_t CRingBuffer::Oldest() {
  std::lock_guard<std::mutex> lock(mutex_);
  return written_ > capacity_ ? written_ - capacity_ : 0;
}

size_t CRingBuffer::Read(uint64_t* at, char* out, size_t max) {
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t capacity = capacity_;
  const uint64_t oldest = written_ > capacity ? written_ - capacity : 0;
  if (*at < oldest) *at = oldest;
  size_t copied = 0;
  while (copied < max && *at < written_) {
    const size_t from = static_cast<size_t>(*at % capacity);
    const size_t n = static_cast<size_t>(std::min<uint64_t>({max - copied, capacity - from, written_ - *at}));
    std::memcpy(out + copied, bytes_.data() + from, n);
    copied += n;
    *at += n;
  }
  return copied;
}

}  // namespace p2pcore
