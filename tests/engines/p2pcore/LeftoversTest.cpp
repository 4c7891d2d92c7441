// The engine's private folders outlive no process: a process that ends
// without releasing its streams takes their folders with it, and what a
// killed one left goes when the next process loads the engine. Its own
// binary: the engine must not be loaded before the test sets the folders up.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "tests/engines/p2pcore/EngineClient.h"

namespace {

namespace fs = std::filesystem;

// The folders under `tmp` named for `pid`.
std::vector<fs::path> FoldersOf(const fs::path& tmp, pid_t pid) {
  std::vector<fs::path> found;
  for (const fs::directory_entry& entry : fs::directory_iterator(tmp))
    if (entry.path().filename().string().rfind("zentstream-http-" + std::to_string(pid) + "-", 0) == 0)
      found.push_back(entry.path());
  return found;
}

// A child that loads the engine, starts a stream and exits without
// releasing it; its exit code says whether the stream had its folder.
pid_t RunChildThatNeverReleases() {
  const pid_t child = ::fork();
  if (child != 0) return child;
  static httptest::CTestHost* host = new httptest::CTestHost;
  static httptest::CInstance* never = new httptest::CInstance(*host, 1, "http://127.0.0.1:1/nothing");
  const char* tmp = std::getenv("TMPDIR");
  std::exit(never->StartResult() == 0 && FoldersOf(tmp, ::getpid()).size() == 1 ? 0 : 1);
}

TEST(HttpEngineLeftovers, NoFolderOutlivesItsProcess) {
  httptest::CScratch scratch;
  const fs::path tmp = scratch.UseAsTmp();
  const fs::path outside = scratch.Path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "precious") << "not the engine's";

  const pid_t ended = RunChildThatNeverReleases();
  ASSERT_GT(ended, 0);
  int status = -1;
  ASSERT_EQ(::waitpid(ended, &status, 0), ended);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(FoldersOf(tmp, ended).empty()) << "a clean exit removes what it did not release";

  // That child's pid now belongs to no process: folders named for it are
  // what a killed process would have left.
  const std::string dead = "zentstream-http-" + std::to_string(ended) + "-";
  const std::string alive = "zentstream-http-" + std::to_string(::getpid()) + "-";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    bool stays;
  } cases[] = {
      {dead + "aaaaaa",
       [&](const fs::path& at) {
         fs::create_directory(at);
         std::ofstream(at / "cache") << "partial";
         fs::create_symlink(outside / "precious", at / "escape");
         fs::create_directory_symlink(outside, at / "escape-folder");
         fs::create_directories(at / "deeper");
         std::ofstream(at / "deeper" / "file") << "x";
       },
       false},
      {alive + "bbbbbb", [](const fs::path& at) { fs::create_directory(at); }, true},
      // A link bearing the name is not a folder of ours.
      {dead + "cccccc", [&](const fs::path& at) { fs::create_directory_symlink(outside, at); }, true},
      {dead + "dddddd",
       [](const fs::path& at) {
         fs::create_directory(at);
         ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
       },
       true},
  };
  const bool root = ::geteuid() == 0;
  for (const Case& c : cases) {
    if (c.name == dead + "dddddd" && !root) continue;  // another user's folder takes root to make
    c.make(tmp / c.name);
  }

  httptest::Engine();  // loading the engine clears what dead processes left

  for (const Case& c : cases) {
    if (c.name == dead + "dddddd" && !root) continue;
    EXPECT_EQ(fs::exists(fs::symlink_status(tmp / c.name)), c.stays) << c.name;
  }
  std::ifstream precious(outside / "precious");
  std::string text;
  std::getline(precious, text);
  EXPECT_EQ(text, "not the engine's");
}

}  // namespace
