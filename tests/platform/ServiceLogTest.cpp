#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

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
  log.Write("RegisterClassObjects error.\n");

  // A message with its own line end is its line: no stray "." after it.
  const std::string text = Contents();
  const std::string stamp = R"(\[\d\d/\d\d/\d\d \d\d:\d\d:\d\d\] )";
  const std::regex shape(stamp + "Service stopped\\.\n" + stamp + "Service could not be deleted error:5\\.\n" + stamp +
                         "Exit notify\\.\n" + stamp + "RegisterClassObjects error\\.\n");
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
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 3);  // the file as before
}

namespace {

std::chrono::steady_clock::time_point fakeNow;
std::chrono::steady_clock::time_point FakeClock() { return fakeNow; }

}  // namespace

// A flood of one kind is written a burst at a time, then told as one line
// per period; other kinds pass meanwhile, and a kind quiet for a period
// starts afresh.
TEST_F(ServiceLogTest, RepeatedLinesAreCoalesced) {
  fs::create_directory(folder_ / "log");
  std::FILE* journal = std::tmpfile();
  ASSERT_NE(journal, nullptr);
  ServiceLogLimits limits;
  limits.burst = 3;
  limits.period = std::chrono::seconds(10);
  limits.clock = &FakeClock;
  fakeNow = {};
  {
    const CServiceLog log = CServiceLog::ForFile((folder_ / "log" / "log.txt").string(), journal, limits);
    for (int i = 0; i < 100; ++i) log.Write("refused \"%d\"", i);
    log.Write("Service stopped");
    fakeNow += std::chrono::seconds(10);
    for (int i = 100; i < 150; ++i) log.Write("refused \"%d\"", i);  // the flood goes on: still muted
    fakeNow += std::chrono::seconds(10);
    log.Write("Service stopped");
    fakeNow += std::chrono::seconds(30);  // quiet for a period
    log.Write("refused \"%d\"", 150);
    for (int i = 151; i < 157; ++i) log.Write("refused \"%d\"", i);
    log.TellLeftOutNow();  // as at the end of the process
    for (int i = 157; i < 167; ++i) log.Write("refused \"%d\"", i);
  }  // the last period's count goes out with the log
  const std::string file = Contents();
  std::vector<std::string> lines;
  std::istringstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find("] ") + 2));
  const std::vector<std::string> expected{
      "refused \"0\".", "refused \"1\".", "refused \"2\".", "Service stopped.",
      "97 more lines of this kind left out, the last: refused \"99\".",
      "50 more lines of this kind left out, the last: refused \"149\".", "Service stopped.",
      "refused \"150\".", "refused \"151\".", "refused \"152\".",
      "4 more lines of this kind left out, the last: refused \"156\".",
      "refused \"157\".", "refused \"158\".", "refused \"159\".",
      "7 more lines of this kind left out, the last: refused \"166\"."};
  EXPECT_EQ(lines, expected) << file;
  std::rewind(journal);
  char text[2048] = {};
  const size_t got = std::fread(text, 1, sizeof text - 1, journal);
  std::fclose(journal);
  const std::string journalText(text, got);
  EXPECT_EQ(std::count(journalText.begin(), journalText.end(), '\n'), 15);  // the same lines
}

// Past its size the file moves to "<file>.1", replacing the one there, so
// the two together stay near twice the size whatever is written.
TEST_F(ServiceLogTest, FileIsRotatedAtItsSize) {
  fs::create_directory(folder_ / "log");
  ServiceLogLimits limits;
  limits.burst = 1000;
  limits.maxBytes = 400;
  const fs::path path = folder_ / "log" / "log.txt";
  const CServiceLog log = CServiceLog::ForFile(path.string(), nullptr, limits);
  for (int i = 0; i < 500; ++i) log.Write("line %03d of the flood", i);
  ASSERT_TRUE(fs::exists(path.string() + ".1"));
  EXPECT_LE(fs::file_size(path), 400u);
  EXPECT_LE(fs::file_size(path.string() + ".1"), 400u);
  EXPECT_GT(fs::file_size(path.string() + ".1"), 300u);  // a rotation leaves a nearly full file
  const std::string text = Contents();
  EXPECT_NE(text.find("] line 499 of the flood.\n"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(path.string() + ".2"));
}
