// The event-loop threads that all instances share.
#pragma once

#include <pthread.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Mutex.h"

struct event;
struct event_base;

namespace p2pcore {

class CCurlMulti;

/// `after` as libevent takes it (none below zero).
timeval ToTimeval(std::chrono::steady_clock::duration after);

/// One event-loop thread and its base. Whatever uses the base (a stream's
/// play server, its connections, its download) is touched on this thread
/// alone; other threads hand it work with Post, which wakes the loop through
/// one eventfd shared by everything on it.
class CLoop {
 public:
  /// A loop whose thread is running; nullptr when the base, the eventfd or
  /// the thread cannot be had (the caller's start fails, nothing else).
  static std::shared_ptr<CLoop> Make();
  ~CLoop();
  CLoop(const CLoop&) = delete;
  CLoop& operator=(const CLoop&) = delete;

  event_base* Base() const { return base_; }
  bool OnLoop() const { return started_ && pthread_equal(pthread_self(), thread_); }

  /// Runs `task` on the loop, after the tasks posted before it. False when
  /// it cannot be queued (no memory, or the loop is ending): it never runs.
  bool Post(std::function<void()> task);
  /// Runs `task` on the loop and waits for it; false when it did not run
  /// or threw. Never from the loop's own thread.
  bool Call(const std::function<void()>& task);

  /// curl's multi handle for the downloads on this loop, made when one
  /// needs it; nullptr when it cannot be had. On the loop only.
  CCurlMulti* Multi();
  /// Frees the multi handle if no transfer is on it. On the loop only.
  void ReleaseMulti();

  /// Streams placed on this loop, for the pool's choice.
  std::atomic<uint32_t>& Load() { return load_; }

  /// Ends the loop: the tasks queued so far run, then the thread leaves.
  void Quit();
  /// Waits for the thread to leave (after Quit). Never from the loop.
  void Join();

 private:
  CLoop() = default;
  static void OnWake(int fd, short, void* self);
  static void* Run(void* self);
  void Loop();

  event_base* base_ = nullptr;
  event* wake_ = nullptr;
  int wakeFd_ = -1;
  // A thread of our own making, for its stack's size (see Make).
  pthread_t thread_{};
  bool started_ = false;  // set once, before any task runs
  bool joined_ = false;   // the quitting thread's
  std::unique_ptr<CCurlMulti> multi_;  // the loop's alone
  std::atomic<uint32_t> load_{0};
  platform::CMutex mutex_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mutex_);
  bool quitting_ GUARDED_BY(mutex_) = false;
  bool woken_ GUARDED_BY(mutex_) = false;  // a wake-up is pending
};

/// At most one loop per core, each made when a stream first needs it; a
/// stream goes to the least loaded. When no new loop can be made (no
/// descriptors, no thread) an existing one takes the stream.
class CLoops {
 public:
  ~CLoops() { Quit(); }
  /// A loop for a new stream (its load counted); nullptr when there is none.
  /// Loops live until Quit, which comes after every stream's threads left.
  CLoop* Acquire();
  void Release(CLoop& loop) { --loop.Load(); }
  /// Ends every loop and waits for their threads.
  void Quit();

 private:
  platform::CMutex mutex_;
  std::vector<std::shared_ptr<CLoop>> loops_ GUARDED_BY(mutex_);
};

}  // namespace p2pcore
