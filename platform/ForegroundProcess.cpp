#include "platform/ForegroundProcess.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "platform/SpawnAttributes.h"

extern char** environ;

namespace platform {
namespace {

bool Executable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

int Decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

CForegroundProcess::~CForegroundProcess() { End(std::chrono::seconds(2)); }

std::string CForegroundProcess::Find(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return Executable(name) ? name : std::string();
  const char* path = std::getenv("PATH");
  const std::string list = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (size_t at = 0; at <= list.size();) {
    size_t end = list.find(':', at);
    if (end == std::string::npos) end = list.size();
    const std::string folder = end > at ? list.substr(at, end - at) : ".";
    const std::string candidate = folder + "/" + name;
    if (Executable(candidate)) return candidate;
    at = end + 1;
  }
  return {};
}

bool CForegroundProcess::Start(const std::vector<std::string>& argv) {
  if (pid_ > 0 || argv.empty()) {
    errno = EINVAL;
    return false;
  }
  std::vector<std::string> copies = argv;
  std::vector<char*> pointers;
  for (std::string& a : copies) pointers.push_back(a.data());
  pointers.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Our connection to the service and whatever else we hold stay ours.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  SpawnAttributes attributes;
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, copies[0].c_str(), &actions, &attributes.attr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    errno = rc;
    return false;
  }
  pid_ = pid;
  return true;
}

bool CForegroundProcess::Ended(int* status) {
  if (pid_ <= 0) return false;
  int raw = 0;
  pid_t rc;
  while ((rc = ::waitpid(pid_, &raw, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (rc == 0) return false;
  pid_ = -1;
  if (status) *status = rc > 0 ? Decode(raw) : -1;
  return true;
}

int CForegroundProcess::End(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  int status = -1;
  ::kill(pid_, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + grace;
  while (!Ended(&status)) {
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid_, SIGKILL);
      int raw = 0;
      while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
      return Decode(raw);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status;
}

}  // namespace platform
