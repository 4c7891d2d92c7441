// What the plug-in shares between its instances: its threads and curl's
// global state.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "EventQueue.h"
#include "loops/Loops.h"
#include "platform/Mutex.h"

namespace p2pcore {

class CSession;

/// Address space a start leaves free at least, beside what it maps itself:
/// what the other streams' players and downloads, and the service's doors,
/// may take meanwhile.
constexpr uint64_t kAddressHeadroom = 64u << 20;

/// Keeps curl's global state initialised while anyone holds the result;
/// the last holder cleans it up.
std::shared_ptr<void> HoldCurl();

/// The plug-in's threads, one object for the whole library. Instance threads
/// are never joined by the instance (Stop must not wait for a thread that
/// may be inside the host's callback); they keep their session alive
/// themselves and are joined here: when a later thread starts (those that
/// have ended), and when the library is unloaded, after every session left
/// running has been stopped (and its folder removed), so that no thread
/// runs code that is unmapped.
class CPluginRuntime {
 public:
  static CPluginRuntime& Get();
  ~CPluginRuntime();

  /// Runs `body` on a thread of its own; throws std::system_error when no
  /// thread can be made.
  void Spawn(std::function<void()> body);
  /// Remembers a session, to stop it at unload if its instance never was;
  /// Forget, at the instance's release, lets it go (its threads may keep it
  /// a while, stopped). One entry per unreleased instance: nothing of a
  /// released one stays behind.
  void Track(const std::shared_ptr<CSession>& session);
  void Forget(const CSession* session);
  /// The shared event-loop threads and the event thread.
  CLoops& Loops() { return loops_; }
  CEventDispatcher& Events() { return events_; }
  /// The process-wide budget of live windows: takes `bytes` when the
  /// streams' reservations stay within `budget`; Give returns them.
  bool TakeMemory(uint64_t bytes, uint64_t budget);
  void GiveMemory(uint64_t bytes) { memory_ -= bytes; }
  /// The VOD client service holds curl's global state from its first use to
  /// the service's stop, beside what the instances hold.
  void HoldService(bool hold);

 private:
  struct Thread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void ReapLocked() EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  platform::CMutex mutex_;
  std::list<Thread> threads_ GUARDED_BY(mutex_);
  // Weak, and erased at release: a weak_ptr of a make_shared session holds
  // the session's whole block after the session has gone.
  std::unordered_map<const CSession*, std::weak_ptr<CSession>> sessions_ GUARDED_BY(mutex_);
  std::atomic<uint64_t> memory_{0};  // reserved by the streams
  CLoops loops_;
  CEventDispatcher events_;
};

}  // namespace p2pcore
