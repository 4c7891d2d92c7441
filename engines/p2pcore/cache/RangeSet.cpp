/*
 * Byte ranges are kept in a map from begin to end and found by binary search. Add merges ranges
 * that overlap or touch, so no two stored ones meet. Run relies on this to stop at one range's
 * end, and GapFrom builds on Run.
 */
#include "RangeSet.h"

#include <algorithm>
#include <iterator>

namespace p2pcore {

uint64_t CRangeSet::Add(uint64_t begin, uint64_t end) {
  if (begin >= end) return 0;
  // The first range that may meet [begin, end): the last one starting at or
  // before `begin`, when it reaches it.
  auto it = ranges_.upper_bound(begin);
  if (it != ranges_.begin() && std::prev(it)->second >= begin) --it;
  uint64_t added = end - begin;
  uint64_t low = begin, high = end;
  // With [0, 10) and [20, 30) held, adding [5, 20) absorbs both: 15 - 5 = 10 bytes are new and [0,
  // 30) remains.
  for (; it != ranges_.end() && it->first <= end; it = ranges_.erase(it)) {
    // The ranges are disjoint: each one's overlap with the new one was held.
    const uint64_t from = std::max(begin, it->first), to = std::min(end, it->second);
    if (to > from) added -= to - from;
    low = std::min(low, it->first);
    high = std::max(high, it->second);
  }
  ranges_.emplace(low, high);
  held_ += added;
  return added;
}

uint64_t CRangeSet::Missing(uint64_t begin, uint64_t end) const {
  if (begin >= end) return 0;
  uint64_t missing = end - begin;
  auto it = ranges_.upper_bound(begin);
  if (it != ranges_.begin()) --it;
  for (; it != ranges_.end() && it->first < end; ++it) {
    const uint64_t from = std::max(begin, it->first), to = std::min(end, it->second);
    // The range stepped back to may end before `begin`; unsigned subtraction would then wrap.
    if (to > from) missing -= to - from;
  }
  return missing;
}

uint64_t CRangeSet::Run(uint64_t at) const {
  auto it = ranges_.upper_bound(at);
  if (it == ranges_.begin()) return 0;
  --it;
  return it->second > at ? it->second - at : 0;
}

uint64_t CRangeSet::GapFrom(uint64_t from, uint64_t size, uint64_t* end) const {
  uint64_t at = from + Run(from);
  // `*end` stays unwritten here.
  if (at >= size) return size;
  const auto next = ranges_.upper_bound(at);
  // `at` is not held, so the next range's start ends the gap.
  if (end) *end = next == ranges_.end() ? size : std::min(next->first, size);
  return at;
}

uint64_t CRangeSet::Gap(uint64_t from, uint64_t size, uint64_t* end) const {
  if (from < size) {
    const uint64_t at = GapFrom(from, size, end);
    if (at < size) return at;
  }
  return GapFrom(0, size, end);
}

}  // namespace p2pcore
