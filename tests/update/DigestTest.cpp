// MD5 and the download's digest check.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "update/MD5.h"
#include "update/Verify.h"

namespace fs = std::filesystem;

namespace {

std::string Digest(CMD5& md5) { return FinishHex(md5); }

std::string OneShot(const std::string& data) {
  CMD5 md5;
  md5.AddData(data.data(), static_cast<int32_t>(data.size()));
  return Digest(md5);
}

// Bytes that differ from block to block, so a block processed twice or
// skipped changes the digest.
std::string Pattern(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + i / 64);
  return data;
}

template <class F>
std::string ThrownText(F call) {
  try {
    call();
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "(nothing thrown)";
}

}  // namespace

TEST(MD5, PiecesGiveTheOneShotDigest) {
  for (size_t size : {55, 56, 63, 64, 65, 130}) {
    const std::string data = Pattern(size);
    const std::string whole = OneShot(data);
    CMD5 md5;
    for (size_t split = 0; split <= size; ++split) {
      md5.AddData(data.data(), static_cast<int32_t>(split));
      md5.AddData(data.data() + split, static_cast<int32_t>(size - split));
      EXPECT_EQ(Digest(md5), whole) << "size " << size << " split at " << split;
    }
    for (char byte : data) md5.AddData(&byte, 1);
    EXPECT_EQ(Digest(md5), whole) << "size " << size << " byte by byte";
  }
}

TEST(MD5, ADigestOrResetStartsAfresh) {
  CMD5 md5;
  md5.AddData("xyz", 3);
  md5.Reset();
  md5.AddData("abc", 3);
  EXPECT_EQ(Digest(md5), "900150983cd24fb0d6963f7d28e17f72");
  md5.AddData("abc", 3);
  EXPECT_EQ(Digest(md5), "900150983cd24fb0d6963f7d28e17f72");

  md5.AddData(nullptr, 0);
  EXPECT_EQ(Digest(md5), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(MD5, ACopyGoesOnAlone) {
  CMD5 md5;
  md5.AddData("ab", 2);
  CMD5 copy(md5);
  md5.AddData("c", 1);
  EXPECT_EQ(Digest(copy), "187ef4436122d1cc2f40dc2b92f0eba0");  // "ab"
  EXPECT_EQ(Digest(md5), "900150983cd24fb0d6963f7d28e17f72");   // "abc"

  CMD5 other;
  other.AddData("xyz", 3);
  other = md5;  // md5 was just reset: nothing added
  EXPECT_THROW(Digest(other), std::runtime_error);
  md5.AddData("abc", 3);
  other = md5;
  EXPECT_EQ(Digest(other), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Digest(md5), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(MD5, ErrorTexts) {
  CMD5 md5;
  EXPECT_EQ(ThrownText([&] { md5.AddData("abc", -1); }),
            "FileDigest ERROR: in CMD5::AddData(), Data Length should be >= 0!");
  // The refused call added nothing, and a digest leaves nothing added.
  EXPECT_EQ(ThrownText([&] {
              uint8_t digest[IMessageDigest::kDigestBytes];
              md5.FinalDigest(digest);
            }),
            "FileDigest ERROR: in CMD5::FinalDigest(), No data Added before call!");
  md5.AddData("abc", 3);
  Digest(md5);
  EXPECT_THROW(Digest(md5), std::runtime_error);
}

class DigestFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("zent-digest-" + std::to_string(::getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string Write(const std::string& name, const std::string& contents) {
    const fs::path path = folder_ / name;
    std::ofstream(path, std::ios::binary) << contents;
    return path.string();
  }

  fs::path folder_;
};

TEST_F(DigestFileTest, FileDigests) {
  struct Case {
    const char* what;
    std::string path;
    const char* digest;
  };
  const Case cases[] = {
      {"empty file", Write("empty", ""), ""},
      {"small file", Write("small", "abc"), "900150983cd24fb0d6963f7d28e17f72"},
      {"many read blocks and a part", Write("large", std::string(1000000, 'a')), "7707d6ae4e027c70eea2a935c2296f21"},
      {"missing file", (folder_ / "missing").string(), ""},
      {"folder", folder_.string(), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(GetFileDigest(c.path), c.digest) << c.what;
}

TEST_F(DigestFileTest, VerifyDownload) {
  struct Case {
    const char* what;
    const char* contents;  // null: no file at all
    std::u16string expected;
    bool verified;
    bool fileKept;
  };
  const Case cases[] = {
      {"lowercase match", "abc", u"900150983cd24fb0d6963f7d28e17f72", true, true},
      {"uppercase match", "abc", u"900150983CD24FB0D6963F7D28E17F72", true, true},
      {"mixed case match", "abc", u"900150983Cd24fB0D6963f7d28e17F72", true, true},
      {"one digit differs", "abc", u"900150983cd24fb0d6963f7d28e17f73", false, false},
      {"longer", "abc", u"900150983cd24fb0d6963f7d28e17f720", false, false},
      {"no digest given", "abc", u"", false, false},
      {"empty file", "", u"d41d8cd98f00b204e9800998ecf8427e", false, true},
      {"missing file", nullptr, u"d41d8cd98f00b204e9800998ecf8427e", false, false},
  };
  for (const Case& c : cases) {
    const std::string path = (folder_ / "package").string();
    fs::remove(path);
    if (c.contents) Write("package", c.contents);
    EXPECT_EQ(VerifyDownload(path, c.expected), c.verified) << c.what;
    EXPECT_EQ(fs::exists(path), c.fileKept) << c.what;
  }
}
