// Running a package: the file with "/S", or the runner with the file and
// "/S"; success only for a clean exit; the file is gone afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "update/Installer.h"

namespace fs = std::filesystem;

namespace {

fs::path Script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

std::string Read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(Installer, RunsWaitsAndDeletes) {
  const fs::path dir = fs::temp_directory_path() / ("zent-install-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path log = dir / "args";
  struct Case {
    const char* what;
    std::string package;  // the package's own script; empty: not executable text
    bool useRunner;
    std::string runnerBody;
    bool installed;
    std::string args;
    std::string outcome;  // for the log; RUNNER stands for the runner's path
  } cases[] = {
      {"package exits 0", "echo \"$@\" > '" + log.string() + "'; exit 0", false, "", true, "/S\n",
       "the package exited with status 0"},
      {"package exits 1", "echo \"$@\" > '" + log.string() + "'; exit 1", false, "", false, "/S\n",
       "the package exited with status 1"},
      {"runner opens it", "exit 9", true, "echo \"$@\" > '" + log.string() + "'; exit 0", true, "PKG /S\n",
       "the runner \"RUNNER\" exited with status 0"},
      {"runner fails", "exit 0", true, "exit 3", false, "", "the runner \"RUNNER\" exited with status 3"},
      {"runner finds nothing to run", "exit 0", true, "exit 127", false, "",
       "the runner \"RUNNER\" exited with status 127: what it runs was not found"},
      {"runner killed", "exit 0", true, "kill -9 $$", false, "", "the runner \"RUNNER\" was ended by signal 9"},
      {"runner missing", "exit 0", true, "", false, "",
       "the runner \"RUNNER\" could not be started (No such file or directory)"},
      {"not a program", "", false, "", false, "",
       "the package is no program this machine runs (Exec format error); set runner= to a program that opens it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(log);
    const fs::path package = dir / "setup.exe";
    if (c.package.empty())
      std::ofstream(package) << "MZ not for this machine";
    else
      Script(package, c.package);
    fs::permissions(package, fs::perms::owner_read | fs::perms::owner_write);  // as downloaded
    std::string runner;
    if (c.useRunner) runner = c.runnerBody.empty() ? (dir / "missing").string() : Script(dir / "runner", c.runnerBody).string();
    std::string outcome;
    EXPECT_EQ(RunInstaller(package.string(), runner, &outcome), c.installed);
    EXPECT_FALSE(fs::exists(package));
    std::string args = c.args;
    if (const size_t at = args.find("PKG"); at != std::string::npos) args.replace(at, 3, package.string());
    if (!args.empty()) {
      EXPECT_EQ(Read(log), args);
    }
    std::string expected = c.outcome;
    if (const size_t at = expected.find("RUNNER"); at != std::string::npos) expected.replace(at, 6, runner);
    EXPECT_EQ(outcome, expected);
  }
  fs::remove_all(dir);
}
