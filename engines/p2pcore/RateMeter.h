// Bytes per second over a sliding one-second window.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "platform/Mutex.h"

namespace p2pcore {

/// One traffic figure of an instance (down from the source, up to players):
/// ten 100 ms slots, so the speed follows the last second and not the
/// average since the start. Any thread; `mutex_` guards the slots.
class CRateMeter {
 public:
  void Add(uint64_t bytes);
  uint32_t PerSecond();
  uint64_t Total();

 private:
  static constexpr int kSlots = 10;
  void Advance(int64_t now) EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  platform::CMutex mutex_;
  int64_t current_ GUARDED_BY(mutex_) = 0;  // number of the newest slot: 100 ms units of the steady clock
  std::array<uint64_t, kSlots> slots_ GUARDED_BY(mutex_){};
  uint64_t total_ GUARDED_BY(mutex_) = 0;
};

}  // namespace p2pcore
