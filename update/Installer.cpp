#include "update/Installer.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/Process.h"
#include "platform/ServiceLog.h"

namespace {

std::string Describe(const platform::RunResult& result, const std::string& runner) {
  const std::string who = runner.empty() ? "the package" : "the runner \"" + LogPrintable(runner) + "\"";
  if (result.error == ENOEXEC)
    return who + " is no program this machine runs (" + std::strerror(result.error) +
           (runner.empty() ? "); set runner= to a program that opens it" : ")");
  if (result.error != 0) return who + " could not be started (" + std::strerror(result.error) + ")";
  if (result.signal != 0) return who + " was ended by signal " + std::to_string(result.signal);
  // Shells and loaders exit 127 when they find nothing to run.
  if (result.status == 127) return who + " exited with status 127: what it runs was not found";
  return who + " exited with status " + std::to_string(result.status);
}

}  // namespace

bool RunInstaller(const std::string& file, const std::string& runner, std::string* outcome) {
  std::error_code ignored;
  // The package sits in a folder of ours alone; it must be executable to run.
  if (runner.empty())
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add, ignored);
  const platform::RunResult result =
      runner.empty() ? platform::RunToEnd(file, {"/S"}) : platform::RunToEnd(runner, {file, "/S"});
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::filesystem::remove(file, ignored);
  if (outcome) *outcome = Describe(result, runner);
  return result.error == 0 && result.signal == 0 && result.status == 0;
}
