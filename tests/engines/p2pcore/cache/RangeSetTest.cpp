// The cache's set of held ranges: merged as they meet, each byte counted
// once, and the holes found in order from a place, wrapping round.
#include "engines/p2pcore/cache/RangeSet.h"

#include <gtest/gtest.h>

namespace {

using p2pcore::CRangeSet;

TEST(CacheRangeSet, AddsCountEachByteOnceAndHolesComeInOrder) {
  CRangeSet set;
  struct Step {
    uint64_t begin, end;
    uint64_t added;  // bytes not held before
    uint64_t held;   // after
  } steps[] = {
      {100, 200, 100, 100},
      {300, 400, 100, 200},
      {200, 300, 100, 300},  // touches both: one range 100-400
      {150, 350, 0, 300},    // inside
      {50, 450, 100, 400},   // over it, out on both sides
      {600, 700, 100, 500},
      {800, 900, 100, 600},
      {440, 820, 250, 850},  // across a hole, a range and into the next
      {5, 5, 0, 850},        // empty
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.begin) + "-" + std::to_string(s.end));
    EXPECT_EQ(set.Add(s.begin, s.end), s.added);
    EXPECT_EQ(set.Held(), s.held);
  }
  // Held now: 50-900 of a 1000-byte file.
  EXPECT_EQ(set.Run(50), 850u);
  EXPECT_EQ(set.Run(899), 1u);
  EXPECT_EQ(set.Run(900), 0u);
  EXPECT_EQ(set.Run(0), 0u);
  EXPECT_EQ(set.Missing(0, 1000), 150u);
  EXPECT_EQ(set.Missing(60, 890), 0u);
  EXPECT_EQ(set.Missing(890, 910), 10u);

  struct Hole {
    uint64_t from, at, end;
  } holes[] = {
      {0, 0, 50},
      {60, 900, 1000},
      {950, 950, 1000},
      {1000, 0, 50},  // past the end: from the start
  };
  for (const Hole& h : holes) {
    SCOPED_TRACE(h.from);
    uint64_t end = 0;
    EXPECT_EQ(set.Gap(h.from, 1000, &end), h.at);
    EXPECT_EQ(end, h.end);
  }
  set.Add(0, 50);
  uint64_t end = 0;
  EXPECT_EQ(set.Gap(100, 1000, &end), 900u);  // wraps to nothing before it
  set.Add(900, 1000);
  EXPECT_EQ(set.Gap(100, 1000, nullptr), 1000u);  // all there
  EXPECT_EQ(set.Held(), 1000u);
}

}  // namespace
