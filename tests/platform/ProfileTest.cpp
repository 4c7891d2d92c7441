#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/Profile.h"

namespace fs = std::filesystem;

namespace {

// A private temporary folder, and XDG_CONFIG_DIRS restored afterwards, so no
// test ever looks at the machine's own settings.
class Profile : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* dirs = std::getenv("XDG_CONFIG_DIRS")) saved_ = dirs;
    std::string pattern = (fs::temp_directory_path() / "zent-profile-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    if (saved_)
      ::setenv("XDG_CONFIG_DIRS", saved_->c_str(), 1);
    else
      ::unsetenv("XDG_CONFIG_DIRS");
    fs::remove_all(root_);
  }
  std::string Write(const std::string& name, const std::string& text) {
    const fs::path path = root_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  std::optional<std::string> saved_;
  fs::path root_;
};

}  // namespace

TEST_F(Profile, CommonAppDataFolderIsTheFirstAbsoluteConfigDir) {
  const fs::path other = root_ / "other";
  fs::create_directory(other);
  const std::optional<std::string> fallback =
      fs::is_directory("/etc/xdg") ? std::optional<std::string>("/etc/xdg") : std::nullopt;
  const std::string root = root_.string();
  struct Case {
    std::optional<std::string> dirs;
    std::optional<std::string> folder;
  } cases[] = {
      {std::nullopt, fallback},
      {"", fallback},
      {root, root},
      {root + "/", root},
      {root + ":" + other.string(), root},
      {"relative/dir::" + other.string() + ":" + root, other.string()},
      {"relative/only", fallback},
      {(root_ / "missing").string() + ":" + root, std::nullopt},  // the first entry decides
      {(root_ / "missing").string(), std::nullopt},
  };
  for (const Case& c : cases) {
    if (c.dirs)
      ::setenv("XDG_CONFIG_DIRS", c.dirs->c_str(), 1);
    else
      ::unsetenv("XDG_CONFIG_DIRS");
    EXPECT_EQ(platform::GetCommonAppDataFolder(), c.folder) << c.dirs.value_or("(unset)");
  }
}

TEST_F(Profile, PrivateProfileStringRules) {
  const std::string ini = Write("rules.ini",
                                "orphan=before any section\r\n"
                                "[ Update ]\r\n"
                                "; note=a comment\r\n"
                                "  URL =  http://first/  \r\n"
                                "url=second\r\n"
                                "no equals here\r\n"
                                "empty=\r\n"
                                "quoted=\"  kept  \"\r\n"
                                "single='x'\r\n"
                                "half=\"open\r\n"
                                "tab\t=\tvalue\t\r\n"
                                "a=b=c\r\n"
                                "[other]\r\n"
                                "[broken\r\n"
                                "name=other\r\n"
                                "[update]\r\n"
                                "later=only in the second section of the name\r\n");
  struct Case {
    const char* section;
    const char* key;
    std::optional<std::string> value;
  } cases[] = {
      {"update", "url", "http://first/"},
      {"UPDATE", "Url", "http://first/"},
      {"update", "empty", ""},
      {"update", "quoted", "  kept  "},
      {"update", "single", "x"},
      {"update", "half", "\"open"},
      {"update", "tab", "value"},
      {"update", "a", "b=c"},
      {"update", "; note", std::nullopt},
      {"update", "no equals here", std::nullopt},
      {"update", "later", std::nullopt},
      {"update", "orphan", std::nullopt},
      {"", "orphan", std::nullopt},
      {"update", "name", std::nullopt},
      {"other", "name", "other"},
      {"broken", "name", std::nullopt},
      {"missing", "url", std::nullopt},
      {"updat", "url", std::nullopt},
      {"update", "ur", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(platform::FindPrivateProfileString(c.section, c.key, ini), c.value) << c.section << "/" << c.key;
}

TEST_F(Profile, FileShapesAndDefaults) {
  struct Case {
    std::string path;
    std::optional<std::string> value;
  } cases[] = {
      {Write("lf.ini", "[s]\nk=unix\n"), "unix"},
      {Write("bom.ini", "\xEF\xBB\xBF[s]\nk=marked"), "marked"},
      {Write("bytes.ini", "[s]\nk=Gr\xC3\xBC\xFF\n"), "Gr\xC3\xBC\xFF"},  // bytes pass unchanged
      {Write("empty.ini", ""), std::nullopt},
      {(root_ / "missing.ini").string(), std::nullopt},
      {root_.string(), std::nullopt},  // a folder
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::FindPrivateProfileString("S", "K", c.path), c.value) << c.path;
    EXPECT_EQ(platform::GetPrivateProfileString("S", "K", "dflt", c.path), c.value.value_or("dflt")) << c.path;
  }
}
