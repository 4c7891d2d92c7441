// Session-local named mutex for a single instance: an exclusive flock on
// <runtime folder>/<name>.lock.
#pragma once

#include <string>

namespace platform {

/// Held from a successful Create until Close or destruction. One owner.
class CNamedMutex {
 public:
  CNamedMutex() = default;
  CNamedMutex(const CNamedMutex&) = delete;
  CNamedMutex& operator=(const CNamedMutex&) = delete;
  ~CNamedMutex() { Close(); }

  // False when no lock file can be had (no safe runtime folder, a link in
  // its place). When another process holds the lock, Create succeeds with
  // AlreadyExisted() true and the lock not taken.
  bool Create(const std::string& name);
  bool AlreadyExisted() const { return existed_; }
  void Close();

 private:
  int fd_ = -1;
  bool existed_ = false;
};

}  // namespace platform
