#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "platform/ServiceLog.h"

namespace fs = std::filesystem;

class ServiceLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("zent-log-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string Contents() const {
    std::ifstream in(folder_ / "log" / "log.txt", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path folder_;
};

TEST_F(ServiceLogTest, NoFolderNoFile) {
  CServiceLog log(folder_.string());
  log.Write("Service stopped");
  EXPECT_FALSE(fs::exists(folder_ / "log"));
}

TEST_F(ServiceLogTest, LineShapes) {
  fs::create_directory(folder_ / "log");
  CServiceLog log(folder_.string());
  log.Write("Service stopped");
  log.Write("Service could not be deleted error:%d", 5);
  log.Write("Exit notify.\r\n");

  const std::string text = Contents();
  const std::string stamp = R"(\[\d\d/\d\d/\d\d \d\d:\d\d:\d\d\] )";
  const std::regex shape(stamp + "Service stopped\\.\n" + stamp + "Service could not be deleted error:5\\.\n" + stamp +
                         "Exit notify\\.\r\n\\.\n");
  EXPECT_TRUE(std::regex_match(text, shape)) << text;
}

TEST_F(ServiceLogTest, AppendsWithoutHeaderAndSurvivesDeletion) {
  fs::create_directory(folder_ / "log");
  CServiceLog log(folder_.string());
  log.Write("one");
  log.Write("two");
  const std::string first = Contents();
  ASSERT_EQ(std::count(first.begin(), first.end(), '\n'), 2);
  EXPECT_EQ(first[0], '[');
  // Lines written back to back share their second (unless the clock ticked
  // between them, which the shape check below still accepts).
  EXPECT_EQ(first.find("] one.\n"), 18u);

  fs::remove(folder_ / "log" / "log.txt");  // no handle stays open
  log.Write("three");
  EXPECT_EQ(Contents().substr(18), "] three.\n");
}

TEST_F(ServiceLogTest, OverlongMessageIsCut) {
  fs::create_directory(folder_ / "log");
  CServiceLog log(folder_.string());
  log.Write("%s", std::string(5000, 'x').c_str());
  const std::string text = Contents();
  EXPECT_EQ(text.size(), 20 + 1023 + 2);  // stamp, 1023 bytes of message, ".\n"
}

void WriteAt(const CServiceLog& log, int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  log.WriteV(priority, format, args);
  va_end(args);
}

// Beside the file, the journal gets each line of a message with its
// priority and without the stamp, which the journal adds itself.
TEST_F(ServiceLogTest, JournalLinesCarryTheirPriority) {
  fs::create_directory(folder_ / "log");
  std::FILE* journal = std::tmpfile();
  ASSERT_NE(journal, nullptr);
  const CServiceLog log = CServiceLog::ForFile((folder_ / "log" / "log.txt").string(), journal);
  log.Write("Service stopped");
  log.Write("Exit notify.\r\n");
  WriteAt(log, CServiceLog::kError, "can't create mutex");
  std::rewind(journal);
  char text[256] = {};
  const size_t got = std::fread(text, 1, sizeof text - 1, journal);
  std::fclose(journal);
  EXPECT_EQ(std::string(text, got), "<6>Service stopped\n<6>Exit notify.\n<3>can't create mutex\n");
  const std::string file = Contents();
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 4);  // the file as before
}
