// Text lines over a stream socket, the way the service talks to the
// programs it starts (see CChildProcess).
#pragma once

#include <string>
#include <vector>

namespace platform {

/// Reads whole lines from a descriptor; one per reader, one thread.
class CLineChannel {
 public:
  explicit CLineChannel(int fd) : fd_(fd) {}

  /// Appends the complete lines there are to `lines`, reading (and
  /// blocking) only when none is waiting; false once the other end has
  /// closed or sent a line too long to be one of ours.
  bool Read(std::vector<std::string>* lines);
  /// Waits up to `timeoutMs` for something to read.
  bool Wait(int timeoutMs);
  int Descriptor() const { return fd_; }

 private:
  const int fd_;
  std::string pending_;
};

/// Writes `text` whole, without SIGPIPE; false once the other end is gone
/// or a send waited longer than the descriptor's send limit.
bool SendText(int fd, const std::string& text);
/// Bounds how long one send on `fd` may wait for the other end to read.
void SetSendLimit(int fd, int milliseconds);

}  // namespace platform
