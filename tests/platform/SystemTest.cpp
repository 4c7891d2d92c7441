/*
 * Exercises the platform layer against the real process, locale, environment and file system:
 * module paths, library loading, text conversion, the clock, the runtime folder, URL detection and
 * the sweep of temporary folders. The two fixtures each work in a scratch tree named after this
 * process's pid, and on teardown put back the environment variable they guard and delete the tree.
 * The conversion tests share one piece of state, the process-wide C locale: each sets the locale
 * it needs first, and those that switch to "C" end on "C.UTF-8".
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/CodePage.h"
#include "platform/Module.h"
#include "platform/System.h"
#include "platform/Url.h"

#include <cstring>

namespace fs = std::filesystem;

TEST(Module, FolderOfTheExecutable) {
  const std::string file = platform::GetModuleFileName();
  const std::string folder = platform::GetModuleFolder();
  ASSERT_FALSE(folder.empty());
  // The folder comes without a trailing slash, so size() + 1 takes in the separator that joins it
  // to the file name.
  EXPECT_EQ(file.substr(0, folder.size() + 1), folder + "/");
  // No further slash may follow, which makes the folder the direct parent and not some ancestor.
  EXPECT_EQ(file.find('/', folder.size() + 1), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(file));
}

TEST(Module, LoadsAndLooksUp) {
  // The library has to lie beside the test executable, or this test fails at the load.
  platform::CLibrary engine(platform::GetModuleFolder() + "/p2pcore.so");
  ASSERT_TRUE(engine.IsLoaded()) << engine.Error();
  EXPECT_NE(engine.GetProcAddress("Plugin_CreateInstance"), nullptr);
  EXPECT_EQ(engine.GetProcAddress("NoSuchExport"), nullptr);

  // A failed load still leaves a usable object: it carries an error text, and lookups on it give
  // null.
  platform::CLibrary missing("/nonexistent/p2pcore.so");
  EXPECT_FALSE(missing.IsLoaded());
  EXPECT_FALSE(missing.Error().empty());
  EXPECT_EQ(missing.GetProcAddress("Plugin_CreateInstance"), nullptr);

  // What the engine uses to find its torrent module beside itself.
  EXPECT_EQ(platform::GetLibraryFolder(reinterpret_cast<const void*>(&platform::GetModuleFolder)),
            platform::GetModuleFolder());
}

TEST(CodePage, Utf8RoundTripAndReplacement) {
  // Both functions follow the current locale, so the multi-byte expectations below hold only under
  // UTF-8.
  ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
  struct Case {
    std::u16string wide;
    std::string ansi;
  } cases[] = {
      {u"", ""},
      {u"Login ok!", "Login ok!"},
      {u"Gr\u00fc\u00dfe \u4e2d", "Gr\xc3\xbc\xc3\x9f" "e \xe4\xb8\xad"},
      {u"\U0001F600", "\xf0\x9f\x98\x80"},
      {std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
  };
  // Each pair is checked in both directions. The last one has a zero in the middle and is built
  // with its length of 3, so the conversion must go by size and not stop after "a".
  for (const auto& c : cases) {
    EXPECT_EQ(platform::WideToAnsi(c.wide), c.ansi);
    EXPECT_EQ(platform::AnsiToWide(c.ansi), c.wide);
  }
  // The cast gives the null a type, which selects the pointer overload; a null text reads as an
  // empty one.
  EXPECT_EQ(platform::WideToAnsi(static_cast<const char16_t*>(nullptr)), "");
  // Broken input is replaced, never dropped or passed through.
  EXPECT_EQ(platform::AnsiToWide("a\xff" "b"), u"a\ufffd" u"b");
  // A lone surrogate becomes '?' in this direction, while a bad byte became U+FFFD in the other.
  // The literal is split because "b" would otherwise be read as one more hex digit of the escape.
  EXPECT_EQ(platform::WideToAnsi(std::u16string(u"a\xd800" u"b")), "a?b");
}

TEST(CodePage, FollowsTheLocale) {
  ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
  // The "C" locale cannot express U+00E9, so that one character turns into one '?'.
  EXPECT_EQ(platform::WideToAnsi(std::u16string(u"x\u00e9")), "x?");
  ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
  EXPECT_EQ(platform::WideToAnsi(std::u16string(u"x\u00e9")), "x\xc3\xa9");
}

TEST(Clock, SystemTimeIsWallClock) {
  const platform::SystemTime t = platform::GetSystemTime();
  // The tolerance covers a change of second between the two clock readings.
  EXPECT_NEAR(static_cast<double>(t.seconds), static_cast<double>(::time(nullptr)), 2.0);
  EXPECT_GE(t.nanoseconds, 0);
  EXPECT_LT(t.nanoseconds, 1000000000);
}

class RuntimeFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // An unset variable and an empty one are both saved as "", and TearDown then unsets the
    // variable in either case.
    saved_ = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
    root_ = fs::temp_directory_path() / ("zent-rt-" + std::to_string(::getpid()));
    // The umask shapes the mode of a new folder, so the chmod after it sets 0700 explicitly.
    fs::create_directories(root_);
    ::chmod(root_.c_str(), 0700);
  }
  void TearDown() override {
    if (saved_.empty())
      ::unsetenv("XDG_RUNTIME_DIR");
    else
      ::setenv("XDG_RUNTIME_DIR", saved_.c_str(), 1);
    // This removes a link itself without following it, which matters because one test leaves a
    // link that points back at root_.
    fs::remove_all(root_);
  }
  std::string saved_;
  fs::path root_;
};

TEST_F(RuntimeFolder, TakesAPrivateXdgFolder) {
  ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
  EXPECT_EQ(platform::GetRuntimeFolder(), root_.string());
}

TEST_F(RuntimeFolder, RefusesUnsafeCandidates) {
  const fs::path open = root_ / "open";
  fs::create_directory(open);
  ::chmod(open.c_str(), 0777);
  const fs::path link = root_ / "link";
  // The target is the private root_, which the test above accepts, so a refusal here can only be
  // due to the link.
  fs::create_directory_symlink(root_, link);
  const fs::path file = root_ / "file";
  std::fclose(std::fopen(file.c_str(), "w"));

  // Every candidate is tried twice: directly, and through the variable, where the result must be a
  // different folder that passes the same check.
  for (const fs::path& bad : {open, link, file, fs::path("relative"), root_ / "missing"}) {
    EXPECT_FALSE(platform::IsPrivateFolder(bad)) << bad;
    ::setenv("XDG_RUNTIME_DIR", bad.c_str(), 1);
    const auto chosen = platform::GetRuntimeFolder();
    ASSERT_TRUE(chosen.has_value());  // falls back to a safe folder
    EXPECT_NE(*chosen, bad.string());
    EXPECT_TRUE(platform::IsPrivateFolder(*chosen));
  }
}

TEST(CodePage, Utf8WhateverTheLocale) {
  ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
  struct Case {
    std::string utf8;
    std::u16string wide;
  } cases[] = {
      {"", u""},
      {"plain", u"plain"},
      {"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", u"\u00e9\u4e2d\U0001F600"},
  };
  // The locale is "C" here, so a pass shows that this pair of functions does not depend on it. In
  // the last case nine bytes become four code units, since U+1F600 takes four bytes in UTF-8 but a
  // surrogate pair in UTF-16.
  for (const auto& c : cases) {
    EXPECT_EQ(platform::Utf8ToWide(c.utf8), c.wide);
    EXPECT_EQ(platform::WideToUtf8(c.wide), c.utf8);
  }
  // Broken input: stray continuation, overlong form, encoded surrogate, cut sequence.
  EXPECT_EQ(platform::Utf8ToWide("a\x80" "b"), u"a\ufffd" u"b");
  // A broken sequence yields one U+FFFD as a whole, not one per byte: two bytes here, three in the
  // next line and the two left of a cut sequence after that.
  EXPECT_EQ(platform::Utf8ToWide("\xc0\xaf"), u"\ufffd");
  EXPECT_EQ(platform::Utf8ToWide("\xed\xa0\x80"), u"\ufffd");
  EXPECT_EQ(platform::Utf8ToWide("x\xe4\xb8"), u"x\ufffd");
  // The three bytes are U+FFFD in UTF-8, where WideToAnsi would put '?' for a lone surrogate.
  EXPECT_EQ(platform::WideToUtf8(std::u16string(1, u'\xdc00')), "\xef\xbf\xbd");
  ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
}

TEST(Url, SchemeAndColon) {
  struct Case {
    const char* text;
    bool url;
  } cases[] = {
      {"http://x", true}, {"a+b-c.d:", true}, {"zt:abc", true}, {"c:\\x", false}, {"update.xml", false},
      {"", false},        {"1http:x", false}, {"ht tp:x", false}, {"http", false},  {":x", false},
  };
  // A scheme of one letter does not count, which keeps a drive path such as c:\x apart from
  // zt:abc. Nothing needs to follow the colon, as "a+b-c.d:" shows.
  for (const auto& c : cases) {
    EXPECT_EQ(platform::PathIsURL(std::string_view(c.text)), c.url) << c.text;
    // Widening byte by byte is correct because the texts are plain ASCII.
    const std::u16string wide(c.text, c.text + std::strlen(c.text));
    EXPECT_EQ(platform::PathIsURL(std::u16string_view(wide)), c.url) << c.text;
  }
}

// A private $TMPDIR, so that the sweep sees the test's folders only.
class TempFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tmp = std::getenv("TMPDIR")) saved_ = tmp;
    // The root is taken from the ordinary temporary folder before TMPDIR changes. "outside" lies
    // beside "tmp", out of the sweep's reach unless a link is followed.
    root_ = fs::temp_directory_path() / ("zent-tmp-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "tmp");
    fs::create_directories(root_ / "outside");
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
  }
  void TearDown() override {
    saved_ ? ::setenv("TMPDIR", saved_->c_str(), 1) : ::unsetenv("TMPDIR");
    fs::remove_all(root_);
  }
  std::optional<std::string> saved_;
  fs::path root_;
};

// Returns a pid that belonged to a child which has ended. The waitpid matters: until the child is
// reaped it stays a zombie and its pid still exists. The child leaves by _exit, so it runs none of
// the parent's exit handlers and flushes no copied buffers.
pid_t DeadPid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

TEST_F(TempFolders, NamedForTheirOwner) {
  const auto folder = platform::MakePrivateTempFolder("zt-own-");
  ASSERT_TRUE(folder);
  const std::string name = fs::path(*folder).filename();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(name.rfind("zt-own-" + std::to_string(::getpid()) + "-", 0), 0u) << name;
  EXPECT_EQ(fs::status(*folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(platform::RemoveOrphanedTempFolders("zt-own-"), 0u);  // ours: we still run
  EXPECT_TRUE(fs::is_directory(*folder));
}

TEST_F(TempFolders, SweepRemovesOnlyFoldersOfEndedProcesses) {
  const fs::path tmp = root_ / "tmp";
  const fs::path outside = root_ / "outside";
  std::ofstream(outside / "target") << "keep";
  fs::create_directory(outside / "dir");
  std::ofstream(outside / "dir" / "inner") << "keep";

  const std::string dead = std::to_string(DeadPid());
  const std::string live = std::to_string(::getpid());
  // A stale folder with a nested folder and links to things outside it.
  const fs::path stale = tmp / ("zt-p-" + dead + "-aaaaaa");
  fs::create_directories(stale / "nested");
  std::ofstream(stale / "nested" / "partial.exe") << "MZ";
  // The sweep must delete these links themselves; the checks at the end prove that their targets
  // survive.
  fs::create_symlink(outside / "target", stale / "link");
  fs::create_directory_symlink(outside / "dir", stale / "nested" / "dirlink");

  struct Case {
    std::string name;
    bool removed;
  } cases[] = {
      {"zt-p-" + dead + "-aaaaaa", true},
      {"zt-p-" + live + "-bbbbbb", false},      // its process runs
      {"zt-p-" + dead + "-link", false},        // a link named like one: not followed, not ours to remove
      {"zt-p-" + dead + "-file", false},        // not a folder
      {"zt-p-x" + dead + "-cccccc", false},     // no pid in the name
      {"zt-q-" + dead + "-dddddd", false},      // another prefix
      {"zt-p-" + dead + "-root", false},        // another user's (as root; else it is ours)
  };
  // The first case is the stale folder made above. The others are created by index, so the order
  // of the table must not change without these lines.
  fs::create_directory(tmp / cases[1].name);
  fs::create_directory_symlink(outside / "dir", tmp / cases[2].name);
  std::ofstream(tmp / cases[3].name) << "x";
  fs::create_directory(tmp / cases[4].name);
  fs::create_directory(tmp / cases[5].name);
  fs::create_directory(tmp / cases[6].name);
  // Only root can give a folder away. For any other user the folder stays its own and carries a
  // dead pid, so it is swept too and the expected count rises from 1 to 2.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((tmp / cases[6].name).c_str(), 65534, 65534), 0);
  } else {
    cases[6].removed = true;  // ours after all
  }

  EXPECT_EQ(platform::RemoveOrphanedTempFolders("zt-p-"), ::geteuid() == 0 ? 1u : 2u);
  // symlink_status looks at the entry itself, so a link counts as present whatever became of its
  // target.
  for (const Case& c : cases) EXPECT_EQ(!fs::exists(fs::symlink_status(tmp / c.name)), c.removed) << c.name;
  std::ifstream target(outside / "target");
  std::string text;
  target >> text;
  EXPECT_EQ(text, "keep");
  EXPECT_TRUE(fs::exists(outside / "dir" / "inner"));
}
