// Packing and unpacking of property lists of 10, 100 and 1,000 pairs (names of
// 10 bytes, values of 100), beside a plain memcpy of the same block.
// Goals: packing 1,000 pairs at 1 GB/s or better; unpacking into a map at
// 5 million pairs/s or better at every size.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "stream/BlockBuffer.h"
#include "stream/Pack.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;             // the best round counts; the others absorb noise
constexpr double kRoundSeconds = 0.025;  // nine measurements of five rounds: about 1.2 s
constexpr double kPackGoalMBps = 1000.0;
constexpr double kUnpackGoalPairsPerSec = 5e6;

// Makes the compiler assume `value` is read and memory is written, so the
// measured work cannot be dropped or hoisted out of the loop.
template <class T>
inline void KeepAlive(const T& value) {
  asm volatile("" : : "r,m"(value) : "memory");
}

// Calls `op` in batches for kRounds rounds of kRoundSeconds; returns the calls
// per second of the fastest round.
template <class Op>
double CallsPerSecond(Op&& op) {
  double best = 0;
  for (int round = 0; round < kRounds; ++round) {
    uint64_t calls = 0;
    uint64_t batch = 1;
    const auto start = Clock::now();
    double elapsed = 0;
    do {
      for (uint64_t i = 0; i < batch; ++i) op();
      calls += batch;
      batch = std::min<uint64_t>(batch * 2, 1024);
      elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < kRoundSeconds);
    best = std::max(best, static_cast<double>(calls) / elapsed);
  }
  return best;
}

struct Pairs {
  std::vector<std::string> names;
  std::vector<std::string> values;
  PropertyPairs views;
};

// Distinct names in shuffled order, as a caller's request would give them,
// rather than the sorted order that flatters the map insertion.
Pairs MakePairs(size_t count) {
  Pairs p;
  std::mt19937 rng(static_cast<uint32_t>(count));
  for (size_t i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "prop%06zu", i % 1000000);
    p.names.emplace_back(name, 10);
    std::string value(100, 'a');
    for (char& c : value) c = static_cast<char>('a' + rng() % 26);
    p.values.push_back(std::move(value));
  }
  std::shuffle(p.names.begin(), p.names.end(), rng);
  for (size_t i = 0; i < count; ++i) p.views.emplace_back(p.names[i], p.values[i]);
  return p;
}

struct Result {
  double packMBps;
  double unpackPairsPerSec;
};

Result Run(size_t count) {
  const Pairs pairs = MakePairs(count);
  BlockBuffer block;
  if (!PackPropertyList(pairs.views, block)) {
    std::fprintf(stderr, "packing %zu pairs failed\n", count);
    return {0, 0};
  }
  const size_t bytes = block.size();
  if (UnpackPropertyList(block.data(), static_cast<uint32_t>(bytes)).size() != count) {
    std::fprintf(stderr, "unpacking %zu pairs lost some\n", count);
    return {0, 0};
  }

  const double packs = CallsPerSecond([&] {
    BlockBuffer out;
    PackPropertyList(pairs.views, out);
    KeepAlive(out.data());
  });
  const double unpacks = CallsPerSecond([&] {
    zentcore::PropertyMap map = UnpackPropertyList(block.data(), static_cast<uint32_t>(bytes));
    KeepAlive(map);
  });
  // The copy goes to the source's offset within a page: some processors copy
  // many times slower when destination and source sit a few bytes apart
  // modulo 4,096, which would make the baseline depend on where malloc put it.
  std::vector<uint8_t> area(bytes + 4096);
  const auto page = [](const void* p) { return reinterpret_cast<uintptr_t>(p) % 4096; };
  uint8_t* copy = area.data() + (page(block.data()) + 4096 - page(area.data())) % 4096;
  const double copies = CallsPerSecond([&] {
    KeepAlive(block.data());
    std::memcpy(copy, block.data(), bytes);
    KeepAlive(copy);
  });

  const double mb = static_cast<double>(bytes) / 1e6;
  const double n = static_cast<double>(count);
  std::printf("%5zu pairs, %7zu bytes:  pack %8.0f MB/s %6.2f M pairs/s | unpack %8.0f MB/s %6.2f M pairs/s | memcpy %8.0f MB/s\n",
              count, bytes, packs * mb, packs * n / 1e6, unpacks * mb, unpacks * n / 1e6, copies * mb);
  return {packs * mb, unpacks * n};
}

const char* Verdict(bool met) { return met ? "met" : "missed"; }

}  // namespace

int main() {
  double slowestUnpack = 0;
  double pack1000 = 0;
  for (const size_t count : {10, 100, 1000}) {
    const Result r = Run(count);
    slowestUnpack = count == 10 ? r.unpackPairsPerSec : std::min(slowestUnpack, r.unpackPairsPerSec);
    if (count == 1000) pack1000 = r.packMBps;
  }
  std::printf("goal: pack 1000 pairs >= %.0f MB/s: %.0f MB/s, %s\n", kPackGoalMBps, pack1000,
              Verdict(pack1000 >= kPackGoalMBps));
  std::printf("goal: unpack >= %.0f M pairs/s at every size: slowest %.2f M pairs/s, %s\n",
              kUnpackGoalPairsPerSec / 1e6, slowestUnpack / 1e6, Verdict(slowestUnpack >= kUnpackGoalPairsPerSec));
  return 0;
}
