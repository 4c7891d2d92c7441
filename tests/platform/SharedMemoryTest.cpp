#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "platform/SharedMemory.h"

namespace fs = std::filesystem;

namespace {

// Blocks go to a private runtime folder of the test's own.
class SharedMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* dir = std::getenv("XDG_RUNTIME_DIR")) saved_ = dir;
    std::string pattern = (fs::temp_directory_path() / "zent-shm-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);  // 0700, as a runtime folder must be
    root_ = pattern;
    ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
    savedMask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(savedMask_);
    if (saved_)
      ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
    fs::remove_all(root_);
  }

  std::optional<std::string> saved_;
  fs::path root_;
  mode_t savedMask_ = 0;
};

}  // namespace

TEST_F(SharedMemory, CreatesOnceThenSharesTheBytes) {
  platform::CSharedMemory first, second;
  ASSERT_TRUE(first.Open("block", 100));
  EXPECT_FALSE(first.Existed());
  const fs::path file = root_ / "block";
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(st.st_size, 100);
  EXPECT_EQ(first.Size(), 100u);
  const char zeros[100] = {};
  EXPECT_EQ(std::memcmp(first.Data(), zeros, sizeof zeros), 0);

  ASSERT_TRUE(second.Open("block", 100));
  EXPECT_TRUE(second.Existed());
  std::strcpy(static_cast<char*>(first.Data()), "shared");
  EXPECT_STREQ(static_cast<const char*>(second.Data()), "shared");

  first.Close();
  EXPECT_EQ(first.Data(), nullptr);
  EXPECT_TRUE(fs::exists(file));  // the block outlives its mappings
  EXPECT_STREQ(static_cast<const char*>(second.Data()), "shared");
}

// Remove takes away only the file the object mapped: what another process
// has put at the name since stays, for its readers.
TEST_F(SharedMemory, RemoveTakesOnlyTheFileItMapped) {
  const fs::path file = root_ / "block";
  struct Case {
    const char* what;
    void (*meanwhile)(const fs::path& file);
    bool removed;
  } cases[] = {
      {"still ours", [](const fs::path&) {}, true},
      {"a newer block renamed over it",
       [](const fs::path& file) {
         std::ofstream(file.string() + ".new") << "ListenPort:9191";
         fs::rename(file.string() + ".new", file);
       },
       false},
      {"removed and made again",
       [](const fs::path& file) {
         fs::remove(file);
         std::ofstream(file) << "ListenPort:9191";
       },
       false},
      {"gone already", [](const fs::path& file) { fs::remove(file); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(file);
    platform::CSharedMemory block;
    ASSERT_TRUE(block.Open("block", 100));
    std::strcpy(static_cast<char*>(block.Data()), "ListenPort:9090");
    c.meanwhile(file);
    const bool existed = fs::exists(file);
    EXPECT_EQ(block.Remove(), c.removed);
    EXPECT_EQ(fs::exists(file), existed && !c.removed);
    if (fs::exists(file)) {
      std::ifstream in(file);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "ListenPort:9191");
    }
    EXPECT_STREQ(static_cast<const char*>(block.Data()), "ListenPort:9090");  // still mapped
    EXPECT_FALSE(block.Remove());  // once only, whatever comes to the name later
  }
  platform::CSharedMemory never;
  EXPECT_FALSE(never.Remove());
}

TEST_F(SharedMemory, GrowsAnExistingFileButNeverShrinksIt) {
  for (const std::uintmax_t existing : {0u, 4096u}) {
    const fs::path file = root_ / "sized";
    std::ofstream(file, std::ios::binary) << std::string(existing, 'x');
    platform::CSharedMemory block;
    ASSERT_TRUE(block.Open("sized", 100));
    EXPECT_TRUE(block.Existed());
    EXPECT_EQ(fs::file_size(file), std::max<std::uintmax_t>(existing, 100));
    block.Close();
    fs::remove(file);
  }
}

TEST_F(SharedMemory, RefusesBadNamesAndPlantedFiles) {
  const fs::path target = root_ / "target";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, root_ / "link");
  fs::create_symlink(root_ / "nowhere", root_ / "dangling");
  fs::create_directory(root_ / "folder");
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);

  for (const char* name : {"", "a/b", "/abs", "..", "x..y", "link", "dangling", "folder", "fifo"}) {
    platform::CSharedMemory block;
    EXPECT_FALSE(block.Open(name, 100)) << name;
    EXPECT_EQ(block.Data(), nullptr) << name;
  }
  EXPECT_EQ(fs::file_size(target), 4u);
  EXPECT_FALSE(fs::exists(root_ / "nowhere"));
  EXPECT_FALSE(fs::exists(root_ / "a"));
}

TEST_F(SharedMemory, ReplacesAFileItMustNotWriteAndLeavesThatFileAlone) {
  const fs::path victim = root_ / "victim", file = root_ / "block";
  std::ofstream(victim) << "keep";
  fs::create_hard_link(victim, file);
  ::umask(077);  // the block is for every local reader whatever the umask
  platform::CSharedMemory block, again;
  ASSERT_TRUE(block.Open("block", 100));
  EXPECT_TRUE(block.Existed());
  std::strcpy(static_cast<char*>(block.Data()), "ListenPort:9090");

  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
  struct stat st {}, old {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  ASSERT_EQ(::lstat(victim.c_str(), &old), 0);
  EXPECT_NE(st.st_ino, old.st_ino);
  EXPECT_EQ(old.st_nlink, 1u);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), {}), 2);  // no temporary file left

  ASSERT_TRUE(again.Open("block", 100));  // the fresh block is ours: opened, not replaced again
  EXPECT_STREQ(static_cast<const char*>(again.Data()), "ListenPort:9090");
}

TEST_F(SharedMemory, ReaderTakesOnlyABlockOfOurs) {
  const fs::path target = root_ / "target";
  std::ofstream(target) << "elsewhere";
  std::ofstream(root_ / "block") << std::string("ListenPort:9090\0tail", 20);
  fs::create_hard_link(target, root_ / "hardlink");
  fs::create_symlink(target, root_ / "symlink");
  fs::create_directory(root_ / "folder");
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  std::ofstream(root_ / "foreign") << "ListenPort:9090";
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((root_ / "foreign").c_str(), 65534, 65534), 0);  // else it stays ours
  }

  struct Case {
    const char* name;
    size_t size;
    std::optional<std::string> bytes;
    int error;
  } cases[] = {
      {"block", 100, std::string("ListenPort:9090\0tail", 20), 0},
      {"block", 4, std::string("List"), 0},
      {"missing", 100, std::nullopt, ENOENT},
      {"hardlink", 100, std::nullopt, EPERM},
      {"symlink", 100, std::nullopt, EPERM},
      {"folder", 100, std::nullopt, EPERM},
      {"fifo", 100, std::nullopt, EPERM},
      {"foreign", 100, root ? std::nullopt : std::optional<std::string>("ListenPort:9090"), EPERM},
      {"../target", 100, std::nullopt, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    uint32_t owner = 12345;
    EXPECT_EQ(platform::ReadSharedMemory(c.name, c.size, nullptr, &owner), c.bytes);
    if (!c.bytes) {
      EXPECT_EQ(errno, c.error);
    } else {
      EXPECT_EQ(owner, ::geteuid());  // whom a client expects at the port
    }
  }
}

// A reader whose own folder has no block looks in the system service's
// folder, and takes it only from a folder and a file nobody else can write.
TEST_F(SharedMemory, ReaderFallsBackToTheSystemServiceFolder) {
  const std::string block = "ListenPort:9091";
  struct Case {
    const char* what;
    mode_t folderMode;
    mode_t fileMode;
    bool inOwnFolderToo;
    std::optional<std::string> bytes;
    int error;
  } cases[] = {
      {"the system service's block", 0755, 0644, false, block, 0},
      {"our own block comes first", 0755, 0644, true, std::string("ListenPort:9090"), 0},
      {"a folder others can write", 0777, 0644, false, std::nullopt, EPERM},
      {"a folder the group can write", 0775, 0644, false, std::nullopt, EPERM},
      {"a block others can write", 0755, 0666, false, std::nullopt, EPERM},
  };
  const char* saved = std::getenv("ZENTSTREAM_SYSTEM_RUNTIME_DIR");
  const std::optional<std::string> savedSystem = saved ? std::optional<std::string>(saved) : std::nullopt;
  const fs::path system = root_ / "system";
  ::setenv("ZENTSTREAM_SYSTEM_RUNTIME_DIR", system.c_str(), 1);
  const fs::path own = root_ / "own";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(system);
    fs::remove_all(own);
    fs::create_directory(own);
    ::chmod(own.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", own.c_str(), 1);
    fs::create_directory(system);
    std::ofstream(system / "block") << block << '\0';
    ::chmod((system / "block").c_str(), c.fileMode);
    ::chmod(system.c_str(), c.folderMode);
    if (c.inOwnFolderToo) std::ofstream(own / "block") << "ListenPort:9090" << '\0';
    std::string path;
    errno = 0;
    auto bytes = platform::ReadSharedMemory("block", 100, &path);
    if (bytes) bytes->resize(bytes->find('\0'));
    EXPECT_EQ(bytes, c.bytes);
    EXPECT_EQ(path, ((c.inOwnFolderToo ? own : system) / "block").string());
    if (!c.bytes) {
      EXPECT_EQ(errno, c.error);
    }
  }
  fs::remove_all(system);
  EXPECT_EQ(platform::ReadSharedMemory("block", 100), std::nullopt);
  EXPECT_EQ(errno, ENOENT);
  if (savedSystem)
    ::setenv("ZENTSTREAM_SYSTEM_RUNTIME_DIR", savedSystem->c_str(), 1);
  else
    ::unsetenv("ZENTSTREAM_SYSTEM_RUNTIME_DIR");
}

// A block of ours that others could write is never left so.
TEST_F(SharedMemory, WriterTakesBackAnOpenBlockOfOurs) {
  std::ofstream(root_ / "block") << "ListenPort:9090";
  ASSERT_EQ(::chmod((root_ / "block").c_str(), 0666), 0);
  platform::CSharedMemory block;
  ASSERT_TRUE(block.Open("block", 100));
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "block").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}
