// The events of one instance on their way to the host.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Mutex.h"
#include "zentstream/p2pcore.h"

namespace p2pcore {

class CEventDispatcher;

/// An instance's events, delivered to the host's IEventNotify in order by
/// the one event thread that all instances share (CEventDispatcher). The
/// host calls Stop and Release while it holds its own lock, and its
/// NotifyCoreEvent waits for that lock: so no other thread of the engine
/// ever calls the host, and Stop never waits for the event thread. After
/// Stop nothing more is delivered; a call already inside the host finishes
/// once the host lets go of its lock.
///
/// The host enters a stream only after Start has returned and drops events
/// for a stream it does not know: events wait until Open (the host called
/// the instance after Start) or the open time given to OpenAt.
/// The queue and its flags are guarded by `mutex_`.
class CEventQueue : public std::enable_shared_from_this<CEventQueue> {
 public:
  using Clock = std::chrono::steady_clock;

  CEventQueue(zentcore::IEventNotify* notify, uint32_t streamId, CEventDispatcher& dispatcher)
      : notify_(notify), streamId_(streamId), dispatcher_(dispatcher) {}

  /// An event with number arguments.
  void Post(uint32_t event, uintptr_t arg1, uintptr_t arg2 = 0);
  /// A player text (0x621).
  void PostText(std::string text);
  /// An engine text with its length (0x625): the stream's figures.
  void PostFigures(std::string text);

  void Open();
  void OpenAt(Clock::time_point at);
  void Stop();

 private:
  friend class CEventDispatcher;
  struct Event {
    uint32_t code;
    uintptr_t arg1, arg2;
    std::string text;  // the player text, handed over as a std::string*
  };
  void Push(Event event);
  // Hands the queue to the event thread when it has something to deliver;
  // `lock` may be given up on the way. The analysis cannot follow a lock
  // handed in by reference: the callers are checked, the body is not.
  void Schedule(platform::CMutexLock& lock) EXCLUSIVE_LOCKS_REQUIRED(mutex_) NO_THREAD_SAFETY_ANALYSIS;
  // On the event thread: delivers one event; the time to come back when
  // the queue is not open yet (max: nothing left to do).
  Clock::time_point DeliverOne();

  zentcore::IEventNotify* const notify_;
  const uint32_t streamId_;
  CEventDispatcher& dispatcher_;
  platform::CMutex mutex_;
  std::deque<Event> queue_ GUARDED_BY(mutex_);
  bool open_ GUARDED_BY(mutex_) = false;
  bool stopped_ GUARDED_BY(mutex_) = false;
  bool scheduled_ GUARDED_BY(mutex_) = false;  // with the dispatcher, ready or waiting to open
  Clock::time_point openAt_ GUARDED_BY(mutex_) = Clock::time_point::max();
};

/// "Buffer %d%%" in steps of a tenth, then once at 100, as `target` bytes
/// come in: the first seconds of a stream, or those after a seek.
class CBufferReport {
 public:
  CBufferReport(CEventQueue& events, uint64_t target) : events_(events), target_(target) {}
  void Received(uint64_t total);
  bool Done() const { return last_ == 100; }

 private:
  CEventQueue& events_;
  const uint64_t target_;
  int last_ = -10;
};

/// The event thread, made when the first instance starts; queues with
/// events take turns one event at a time, so a stream with many events
/// never holds the others back.
class CEventDispatcher {
 public:
  ~CEventDispatcher() { Quit(); }
  /// Makes the thread when it is not running; false when it cannot be.
  bool Ensure();
  void Quit();

 private:
  friend class CEventQueue;
  void Ready(std::shared_ptr<CEventQueue> queue);
  void Run();

  platform::CMutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<CEventQueue>> ready_ GUARDED_BY(mutex_);
  std::vector<std::pair<CEventQueue::Clock::time_point, std::shared_ptr<CEventQueue>>>
      waiting_ GUARDED_BY(mutex_);  // not open yet
  bool quit_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace p2pcore
