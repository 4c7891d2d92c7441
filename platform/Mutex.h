// A mutex that clang's lock analysis understands (libstdc++'s carries no
// capability attributes), and the scoped lock that holds it.
// Any thread; a lock object belongs to the thread that made it.
#pragma once

#include <condition_variable>
#include <mutex>

#include "platform/ThreadAnnotations.h"

namespace platform {

/// std::mutex, as a capability.
class CAPABILITY("mutex") CMutex {
 public:
  CMutex() = default;
  CMutex(const CMutex&) = delete;
  CMutex& operator=(const CMutex&) = delete;

  void Lock() EXCLUSIVE_LOCK_FUNCTION() { mutex_.lock(); }
  void Unlock() UNLOCK_FUNCTION() { mutex_.unlock(); }
  // Tells the analysis the caller holds the lock where it cannot see that.
  void AssertHeld() ASSERT_EXCLUSIVE_LOCK() {}

 private:
  friend class CMutexLock;
  std::mutex mutex_;
};

/// Holds a CMutex from construction to destruction (or to Unlock); waits
/// on a condition variable through Native().
class SCOPED_CAPABILITY CMutexLock {
 public:
  explicit CMutexLock(CMutex& mutex) EXCLUSIVE_LOCK_FUNCTION(mutex) : lock_(mutex.mutex_) {}
  ~CMutexLock() UNLOCK_FUNCTION() {}
  CMutexLock(const CMutexLock&) = delete;
  CMutexLock& operator=(const CMutexLock&) = delete;

  void Unlock() UNLOCK_FUNCTION() { lock_.unlock(); }
  void Lock() EXCLUSIVE_LOCK_FUNCTION() { lock_.lock(); }
  // For std::condition_variable: a wait gives the lock up and takes it back.
  std::unique_lock<std::mutex>& Native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace platform
