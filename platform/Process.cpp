#include "platform/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/SpawnAttributes.h"

extern char** environ;

namespace platform {

namespace {

// Starts `program` (the path as given: no search of PATH for a file we
// downloaded) with stdin from /dev/null and, when `channel` is given, that
// descriptor as `target`. Nothing else of ours past stderr reaches it:
// libraries' sockets without close-on-exec (the SOAP listener, its
// connections) included. The pid, or -1 with `error` (when given) set.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args, int channel = -1, int target = -1,
            int* error = nullptr) {
  std::vector<std::string> copies{program};
  copies.insert(copies.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (channel >= 0) posix_spawn_file_actions_adddup2(&actions, channel, target);
  posix_spawn_file_actions_addclosefrom_np(&actions, channel >= 0 ? target + 1 : 3);
  SpawnAttributes attributes;
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes.attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0 && error) *error = rc;
  return rc == 0 ? pid : -1;
}

}  // namespace

RunResult RunToEnd(const std::string& program, const std::vector<std::string>& args) {
  RunResult result;
  const pid_t pid = Spawn(program, args, -1, -1, &result.error);
  if (pid < 0) return result;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      result.error = errno;
      return result;
    }
  }
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

int RunAndWait(const std::string& program, const std::vector<std::string>& args) {
  // A C library whose spawn cannot report a failed exec gives exit status 127.
  return RunToEnd(program, args).status;
}

CChildProcess::~CChildProcess() {
  if (pid_ > 0) {
    Kill();
    Wait();
  }
  if (channel_ >= 0) ::close(channel_);
}

bool CChildProcess::Start(const std::string& program, const std::vector<std::string>& args) {
  if (pid_ > 0) return false;
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
  // The child's end must not sit on its own target number, where the dup2
  // would leave close-on-exec set.
  if (ends[1] == kChildChannel) {
    const int moved = ::fcntl(ends[1], F_DUPFD_CLOEXEC, kChildChannel + 1);
    ::close(ends[1]);
    ends[1] = moved;
    if (moved < 0) {
      ::close(ends[0]);
      return false;
    }
  }
  // A dialog may stay up for hours: it holds none of the service's sockets.
  const pid_t pid = Spawn(program, args, ends[1], kChildChannel);
  ::close(ends[1]);
  if (pid < 0) {
    ::close(ends[0]);
    return false;
  }
  pid_ = pid;
  channel_ = ends[0];
  return true;
}

void CChildProcess::Kill() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

int CChildProcess::Wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  pid_t rc;
  while ((rc = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return rc > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace platform
