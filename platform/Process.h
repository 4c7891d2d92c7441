// Running another program: waiting for it (the shell's "open" and wait), or
// keeping it as a child that talks over a channel.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

/// What became of a program run to its end.
struct RunResult {
  int error = 0;    // errno when it could not be started (ENOEXEC: no program this machine runs)
  int status = -1;  // its exit status when it exited
  int signal = 0;   // the signal that ended it
};

/// Spawns `program` with `args` (standard input from /dev/null) and waits for
/// it without a time limit.
RunResult RunToEnd(const std::string& program, const std::vector<std::string>& args);

/// The same, giving its exit status; -1 when it could not be started or did
/// not exit normally.
int RunAndWait(const std::string& program, const std::vector<std::string>& args);

/// A program running as a child, with one end of a socket pair as its file
/// descriptor 3 (`kChildChannel`) and the other end here. It starts with
/// default signal handling and an empty signal mask, whatever this process
/// blocks. One owner; killed and reaped when the object goes away.
class CChildProcess {
 public:
  static constexpr int kChildChannel = 3;

  CChildProcess() = default;
  CChildProcess(const CChildProcess&) = delete;
  CChildProcess& operator=(const CChildProcess&) = delete;
  ~CChildProcess();

  /// Starts `program` (used as given, no PATH search); false when it cannot.
  bool Start(const std::string& program, const std::vector<std::string>& args);
  /// Our end of the channel; -1 before Start.
  int Channel() const { return channel_; }
  void Kill();
  /// Waits for the child to end; its exit status, or -1.
  int Wait();

 private:
  pid_t pid_ = -1;
  int channel_ = -1;
};

}  // namespace platform
