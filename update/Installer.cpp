#include "update/Installer.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/Process.h"

bool RunInstaller(const std::string& file, const std::string& runner) {
  std::error_code ignored;
  // The package sits in a folder of ours alone; it must be executable to run.
  if (runner.empty())
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add, ignored);
  const int status = runner.empty() ? platform::RunAndWait(file, {"/S"}) : platform::RunAndWait(runner, {file, "/S"});
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::filesystem::remove(file, ignored);
  return status == 0;
}
