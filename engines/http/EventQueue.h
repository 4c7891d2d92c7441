// The events of one instance on their way to the host.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "zentstream/p2pcore.h"

namespace httpengine {

/// Delivers an instance's events to the host's IEventNotify, in order, from
/// the event thread (Run) alone. The host calls Stop and Release while it
/// holds its own lock, and its NotifyCoreEvent waits for that lock: so no
/// other thread of the engine ever calls the host, and Stop never waits for
/// the event thread. After Stop nothing more is delivered; a call already
/// inside the host finishes once the host lets go of its lock.
///
/// The host enters a stream only after Start has returned and drops events
/// for a stream it does not know: events wait until Open (the host called
/// the instance after Start) or the open time given to OpenAt.
/// All members are guarded by `mutex_`.
class CEventQueue {
 public:
  using Clock = std::chrono::steady_clock;

  CEventQueue(zentcore::IEventNotify* notify, uint32_t streamId) : notify_(notify), streamId_(streamId) {}

  /// An event with number arguments.
  void Post(uint32_t event, uintptr_t arg1, uintptr_t arg2 = 0);
  /// A player text (0x621).
  void PostText(std::string text);

  void Open();
  void OpenAt(Clock::time_point at);
  void Stop();

  /// The event thread: delivers until Stop.
  void Run();

 private:
  struct Event {
    uint32_t code;
    uintptr_t arg1, arg2;
    std::string text;  // the player text, handed over as a std::string*
  };

  zentcore::IEventNotify* const notify_;
  const uint32_t streamId_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Event> queue_;
  bool open_ = false;
  bool stopped_ = false;
  Clock::time_point openAt_ = Clock::time_point::max();
};

}  // namespace httpengine
