#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>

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
  EXPECT_EQ(file.substr(0, folder.size() + 1), folder + "/");
  EXPECT_EQ(file.find('/', folder.size() + 1), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(file));
}

TEST(Module, LoadsAndLooksUp) {
  platform::CLibrary engine(platform::GetModuleFolder() + "/p2pcore.so");
  ASSERT_TRUE(engine.IsLoaded()) << engine.Error();
  EXPECT_NE(engine.GetProcAddress("Plugin_CreateInstance"), nullptr);
  EXPECT_EQ(engine.GetProcAddress("NoSuchExport"), nullptr);

  platform::CLibrary missing("/nonexistent/p2pcore.so");
  EXPECT_FALSE(missing.IsLoaded());
  EXPECT_FALSE(missing.Error().empty());
  EXPECT_EQ(missing.GetProcAddress("Plugin_CreateInstance"), nullptr);
}

TEST(CodePage, Utf8RoundTripAndReplacement) {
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
  for (const auto& c : cases) {
    EXPECT_EQ(platform::WideToAnsi(c.wide), c.ansi);
    EXPECT_EQ(platform::AnsiToWide(c.ansi), c.wide);
  }
  EXPECT_EQ(platform::WideToAnsi(static_cast<const char16_t*>(nullptr)), "");
  // Broken input is replaced, never dropped or passed through.
  EXPECT_EQ(platform::AnsiToWide("a\xff" "b"), u"a\ufffd" u"b");
  EXPECT_EQ(platform::WideToAnsi(std::u16string(u"a\xd800" u"b")), "a?b");
}

TEST(CodePage, FollowsTheLocale) {
  ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
  EXPECT_EQ(platform::WideToAnsi(std::u16string(u"x\u00e9")), "x?");
  ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
  EXPECT_EQ(platform::WideToAnsi(std::u16string(u"x\u00e9")), "x\xc3\xa9");
}

TEST(Clock, SystemTimeIsWallClock) {
  const platform::SystemTime t = platform::GetSystemTime();
  EXPECT_NEAR(static_cast<double>(t.seconds), static_cast<double>(::time(nullptr)), 2.0);
  EXPECT_GE(t.nanoseconds, 0);
  EXPECT_LT(t.nanoseconds, 1000000000);
}

class RuntimeFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
    root_ = fs::temp_directory_path() / ("zent-rt-" + std::to_string(::getpid()));
    fs::create_directories(root_);
    ::chmod(root_.c_str(), 0700);
  }
  void TearDown() override {
    if (saved_.empty())
      ::unsetenv("XDG_RUNTIME_DIR");
    else
      ::setenv("XDG_RUNTIME_DIR", saved_.c_str(), 1);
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
  fs::create_directory_symlink(root_, link);
  const fs::path file = root_ / "file";
  std::fclose(std::fopen(file.c_str(), "w"));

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
  for (const auto& c : cases) {
    EXPECT_EQ(platform::Utf8ToWide(c.utf8), c.wide);
    EXPECT_EQ(platform::WideToUtf8(c.wide), c.utf8);
  }
  // Broken input: stray continuation, overlong form, encoded surrogate, cut sequence.
  EXPECT_EQ(platform::Utf8ToWide("a\x80" "b"), u"a\ufffd" u"b");
  EXPECT_EQ(platform::Utf8ToWide("\xc0\xaf"), u"\ufffd");
  EXPECT_EQ(platform::Utf8ToWide("\xed\xa0\x80"), u"\ufffd");
  EXPECT_EQ(platform::Utf8ToWide("x\xe4\xb8"), u"x\ufffd");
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
  for (const auto& c : cases) {
    EXPECT_EQ(platform::PathIsURL(std::string_view(c.text)), c.url) << c.text;
    const std::u16string wide(c.text, c.text + std::strlen(c.text));
    EXPECT_EQ(platform::PathIsURL(std::u16string_view(wide)), c.url) << c.text;
  }
}
