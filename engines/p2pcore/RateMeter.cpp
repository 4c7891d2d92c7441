/*
 * Counts bytes in a ring of 100 ms slots; adding and reading the rate both first clear the slots
 * that time has passed, so an idle rate falls to zero.
 */
#include "RateMeter.h"

#include <algorithm>

namespace p2pcore {
namespace {

int64_t SlotNow() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count() / 100;
}

}  // namespace

void CRateMeter::Advance(int64_t now) {
  if (now <= current_) return;
  // One lap clears every slot, so a longer pause needs no more steps.
  const int64_t passed = std::min<int64_t>(now - current_, kSlots);
  for (int64_t i = 1; i <= passed; ++i) slots_[(current_ + i) % kSlots] = 0;
  current_ = now;
}

void CRateMeter::Add(uint64_t bytes) {
  platform::CMutexLock lock(mutex_);
  Advance(SlotNow());
  slots_[current_ % kSlots] += bytes;
  total_ += bytes;
}

uint32_t CRateMeter::PerSecond() {
  platform::CMutexLock lock(mutex_);
  Advance(SlotNow());
  uint64_t sum = 0;
  for (uint64_t s : slots_) sum += s;
  // Capped, since a bare cast would wrap a larger sum.
  return static_cast<uint32_t>(std::min<uint64_t>(sum, UINT32_MAX));
}

uint64_t CRateMeter::Total() {
  platform::CMutexLock lock(mutex_);
  return total_;
}

}  // namespace p2pcore
