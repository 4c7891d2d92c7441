// A program run in the foreground of our terminal (a media player), while
// we go on beside it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace platform {

/// The child shares our standard input, output and error (and nothing else
/// of ours), so it reads the terminal and takes its Ctrl-C as we do; it
/// starts with default signal handling and an empty signal mask. A name
/// without '/' is looked up on $PATH. No shell comes between. One owner,
/// one thread; a child still running when the object goes is ended (End)
/// and reaped.
class CForegroundProcess {
 public:
  CForegroundProcess() = default;
  CForegroundProcess(const CForegroundProcess&) = delete;
  CForegroundProcess& operator=(const CForegroundProcess&) = delete;
  ~CForegroundProcess();

  /// The executable file `name` names: itself when it holds a '/', else
  /// the first on $PATH; empty when there is none.
  static std::string Find(const std::string& name);

  /// Starts argv[0] with the rest as its arguments; false (errno set) when
  /// it cannot.
  bool Start(const std::vector<std::string>& argv);
  /// True once the child has ended, with its status: its exit code, or 128
  /// and the number of the signal that ended it, as shells report it.
  /// Does not wait.
  bool Ended(int* status);
  /// Asks the child to end (SIGTERM), kills it after `grace`, and returns
  /// its status as Ended does; -1 when none was running.
  int End(std::chrono::milliseconds grace);

 private:
  pid_t pid_ = -1;
};

}  // namespace platform
