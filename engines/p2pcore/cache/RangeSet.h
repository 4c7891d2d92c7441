// Which bytes of a file are there: disjoint ranges, merged as they grow.
#pragma once

#include <cstdint>
#include <map>

namespace p2pcore {

/// The held parts of a file as half-open ranges [begin, end), never
/// touching one another (a range that meets another is merged into it).
/// Not shared between threads: its owner locks around it.
class CRangeSet {
 public:
  /// Adds [begin, end); returns how many of its bytes were not held before.
  uint64_t Add(uint64_t begin, uint64_t end);
  /// How many bytes of [begin, end) are not held.
  uint64_t Missing(uint64_t begin, uint64_t end) const;
  /// Bytes held from `at` on, without a gap.
  uint64_t Run(uint64_t at) const;
  /// The first byte not held at or after `from` below `size`, wrapping
  /// round to 0; `size` when every byte is held. `*end` (when given) takes
  /// where the gap there ends: the next held byte, or `size`.
  uint64_t Gap(uint64_t from, uint64_t size, uint64_t* end) const;
  uint64_t Held() const { return held_; }

 private:
  uint64_t GapFrom(uint64_t from, uint64_t size, uint64_t* end) const;  // without wrapping

  std::map<uint64_t, uint64_t> ranges_;  // begin -> end
  uint64_t held_ = 0;
};

}  // namespace p2pcore
