// boost's recursive mutex as clang's lock analysis sees it, and the scoped
// lock that holds it. Any thread; a lock object belongs to the thread that
// made it.
#pragma once

#include <boost/thread/recursive_mutex.hpp>

#include "platform/ThreadAnnotations.h"

namespace platform {

/// boost::recursive_mutex, as a capability. The analysis does not follow
/// re-entry: a function that may be entered with the lock held says so
/// with EXCLUSIVE_LOCKS_REQUIRED, or leaves the lock to its callers.
class CAPABILITY("mutex") CRecursiveMutex {
 public:
  CRecursiveMutex() = default;
  CRecursiveMutex(const CRecursiveMutex&) = delete;
  CRecursiveMutex& operator=(const CRecursiveMutex&) = delete;

  void Lock() EXCLUSIVE_LOCK_FUNCTION() { mutex_.lock(); }
  void Unlock() UNLOCK_FUNCTION() { mutex_.unlock(); }
  void AssertHeld() ASSERT_EXCLUSIVE_LOCK() {}

 private:
  friend class CRecursiveLock;
  boost::recursive_mutex mutex_;
};

/// Holds a CRecursiveMutex from construction to destruction; a
/// condition_variable_any waits on the lock object itself.
class SCOPED_CAPABILITY CRecursiveLock {
 public:
  explicit CRecursiveLock(CRecursiveMutex& mutex) EXCLUSIVE_LOCK_FUNCTION(mutex) : mutex_(mutex.mutex_) {
    mutex_.lock();
  }
  ~CRecursiveLock() UNLOCK_FUNCTION() { mutex_.unlock(); }
  CRecursiveLock(const CRecursiveLock&) = delete;
  CRecursiveLock& operator=(const CRecursiveLock&) = delete;

  // For the condition variable's wait alone.
  void lock() EXCLUSIVE_LOCK_FUNCTION() { mutex_.lock(); }
  void unlock() UNLOCK_FUNCTION() { mutex_.unlock(); }

 private:
  boost::recursive_mutex& mutex_;
};

}  // namespace platform
