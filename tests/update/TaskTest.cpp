// Downloading a package through the engine's VOD service, from the updater's
// run down to the bytes in the file.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/CodePage.h"
#include "platform/Module.h"
#include "tests/fake_engine/FakeEngineClient.h"
#include "update/MD5.h"
#include "update/Verify.h"
#include "update/Task.h"
#include "update/Update.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string Locator(const std::string& suffix, size_t size) {
  return "zentmsd://peer.example/vod/cid=7&hash=abc&mime=bin&time=60&bitrate=500&size=" + std::to_string(size) + "|" + suffix;
}

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Md5Hex(const std::string& data) {
  CMD5 md5;
  md5.AddData(data.data(), static_cast<int32_t>(data.size()));
  return FinishHex(md5);
}

template <class F>
bool WaitFor(F done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Emit reaches an instance only once it is initialised; a run's task may be
// between creating and starting it when the instance first shows.
bool StreamStarted() { return fake::Engine().GetRecord(0).startCalled; }

// An updater over the fake engine that polls its download every 5 ms.
CUpdate::Options FastUpdate() {
  CUpdate::Options options;
  options.enginePath = fake::EnginePath();
  options.pollPeriod = 5ms;
  options.stun = "s";
  return options;
}

CTask::Setup EngineSetup() {
  static platform::CLibrary engine(fake::EnginePath());
  return {engine.Get<zentcore::HRESULT (*)(zentcore::ICoreStream**)>("Plugin_CreateInstance"), "stun.test:3478"};
}

class TaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Engine().Reset();
    folder_ = fs::temp_directory_path() / ("zent-task-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  fs::path folder_;
};

}  // namespace

TEST_F(TaskTest, StartHandsTheLocatorToTheEngine) {
  const std::string data(100000, 'x');
  CTask task(platform::AnsiToWide(Locator("setup", data.size())), (folder_ / "f").string(), EngineSetup());
  ASSERT_TRUE(task.StartTask());
  EXPECT_TRUE(task.StartTask());  // started already: no second instance
  ASSERT_EQ(fake::Engine().InstanceCount(), 1u);
  const fake::Record r = fake::Engine().GetRecord(0);
  EXPECT_EQ(r.streamId, 1u);
  EXPECT_EQ(r.tuning1, 10u);
  EXPECT_EQ((std::pair<int, int>(r.portLow, r.portHigh)), (std::pair<int, int>(5000, 6000)));
  EXPECT_EQ(r.stun, "stun.test:3478");
  EXPECT_EQ(r.nat, "peer.example:3501");
  EXPECT_EQ(r.movieUrl, "");
  ASSERT_EQ(r.properties.size(), 1u);
  EXPECT_EQ(r.properties[0],
            (zentcore::PropertyMap{{"vod_cachedata", "1"}, {"vod_downfile", "1"}, {"vod_p2pfirst", "1"}}));
  task.StopTask();
  EXPECT_TRUE(fake::Engine().GetRecord(0).released);
  EXPECT_EQ(task.GetState(), CTask::kIdle);
}

TEST_F(TaskTest, RefusedLocators) {
  for (const std::string& locator : {std::string("zentmsd://h/live/cid=1"), std::string("zentmsd://h/vod/cid=1"),
                                     std::string("http://h/x")}) {
    CTask task(platform::AnsiToWide(locator), (folder_ / "f").string(), EngineSetup());
    EXPECT_FALSE(task.StartTask()) << locator;
  }
  EXPECT_EQ(fake::Engine().InstanceCount(), 0u);
}

TEST_F(TaskTest, WriterCopiesTheFileAndASecondStartRewritesIt) {
  std::string data(3 * CDownFile::kBlockSize + 17, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  fake::Script script;
  script.vodSource = true;
  script.vodData = data;
  script.vodFileSize = data.size();
  script.vodPercent = 0.25;
  fake::Engine().SetScript(script);
  const std::string target = (folder_ / "pkg.exe").string();
  CTask task(platform::AnsiToWide(Locator("pkg", data.size())), target, EngineSetup());
  ASSERT_TRUE(task.StartTask());
  task.Refresh();
  EXPECT_EQ(task.Downloaded(), data.size() / 4);  // the engine's share until a writer exists

  fake::Engine().Emit(1, zentcore::kEventStartResult, 0, 0);  // a failed start starts no writer
  EXPECT_TRUE(task.WriterEnded());
  fake::Engine().Emit(1, zentcore::kEventStartResult, 1, 0);
  ASSERT_TRUE(WaitFor([&] { task.Refresh(); return task.GetState() == CTask::kComplete; }));
  EXPECT_EQ(task.Downloaded(), data.size());
  EXPECT_EQ(Contents(target), data);

  std::ofstream(target, std::ios::binary | std::ios::trunc) << "junk";
  fake::Engine().Emit(1, zentcore::kEventStartResult, 1, 0);
  ASSERT_TRUE(WaitFor([&] { return task.WriterEnded(); }));
  EXPECT_EQ(Contents(target), data);
}

TEST_F(TaskTest, ARejectedPackageLeavesNothingBehind) {
  const std::string data = "MZ package";
  struct Case {
    const char* what;
    std::string md5;
  } cases[] = {
      {"wrong digest", Md5Hex("other")},
      {"right digest, no trusted signature", Md5Hex(data)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake::Engine().Reset();
    fake::Script script;
    script.vodSource = true;
    script.vodData = data;
    script.vodFileSize = data.size();
    fake::Engine().SetScript(script);
    fake::Engine().SetUrlInfo("\xEF\xBB\xBF<zentmsupdate><zentcodecs url=\"" + Locator("p", data.size()) +
                                  "\" md5=\"" + c.md5 + "\"/></zentmsupdate>",
                              0);
    CUpdate update(FastUpdate());
    ASSERT_TRUE(update.StartRun("http://u", UpdateKind::Codecs));
    ASSERT_TRUE(WaitFor(StreamStarted));
    fake::Engine().Emit(1, zentcore::kEventStartResult, 1, 0);
    ASSERT_TRUE(WaitFor([&] { return update.IsFinished(); }));
    EXPECT_FALSE(update.HasInstalled());
    // At once, not at the next run: the package, its folder and the engine's copy.
    const fs::path path = platform::WideToAnsi(update.LastManifest().downloadPath);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(path.parent_path()));
    EXPECT_TRUE(fake::Engine().GetRecord(0).released);
  }
}

TEST_F(TaskTest, UnsafeNameWithAHashThatIsNoHexRefusesTheDownload) {
  fake::Engine().SetUrlInfo("\xEF\xBB\xBF<zentmsupdate><zentcodecs url=\"zentmsd://h/vod/cid=7&amp;hash=../x&amp;"
                            "mime=b&amp;time=1&amp;size=3&amp;bitrate=1|../y\"/></zentmsupdate>",
                            0);
  CUpdate update(FastUpdate());
  ASSERT_TRUE(update.StartRun("http://u", UpdateKind::Codecs));
  ASSERT_TRUE(WaitFor([&] { return update.IsFinished(); }));
  EXPECT_EQ(fake::Engine().InstanceCount(), 0u);
}

TEST_F(TaskTest, StopRunDuringAStalledDownloadReturnsPromptly) {
  fake::Script script;
  script.vodSource = true;
  script.vodData = "abc";
  script.vodSizeUnknown = true;  // the download never completes
  fake::Engine().SetScript(script);
  fake::Engine().SetUrlInfo("\xEF\xBB\xBF<zentmsupdate><zentcodecs url=\"" + Locator("p", 3) + "\"/></zentmsupdate>", 0);
  CUpdate::Options options;
  options.enginePath = fake::EnginePath();
  options.stun = "s";  // the default one-second poll
  CUpdate update(options);
  ASSERT_TRUE(update.StartRun("http://u", UpdateKind::Codecs));
  ASSERT_TRUE(WaitFor(StreamStarted));
  fake::Engine().Emit(1, zentcore::kEventStartResult, 1, 0);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(update.IsFinished());
  const auto t = std::chrono::steady_clock::now();
  update.StopRun();
  EXPECT_LT(std::chrono::steady_clock::now() - t, 900ms);  // not a whole poll period
  EXPECT_TRUE(update.IsFinished());
  EXPECT_FALSE(update.HasInstalled());
}

TEST_F(TaskTest, ALinkAtTheTargetIsNeverFollowed) {
  fake::Script script;
  script.vodSource = true;
  script.vodData = "abc";
  fake::Engine().SetScript(script);
  const fs::path victim = folder_ / "victim";
  fs::create_symlink(victim, folder_ / "pkg.exe");
  CTask task(platform::AnsiToWide(Locator("pkg", 3)), (folder_ / "pkg.exe").string(), EngineSetup());
  ASSERT_TRUE(task.StartTask());
  fake::Engine().Emit(1, zentcore::kEventStartResult, 1, 0);
  ASSERT_TRUE(WaitFor([&] { return task.WriterEnded(); }));
  EXPECT_FALSE(fs::exists(victim));
}

TEST_F(TaskTest, UnknownSizeKeepsTheWriterWaitingUntilStopped) {
  fake::Script script;
  script.vodSource = true;
  script.vodData = "abc";
  script.vodSizeUnknown = true;
  fake::Engine().SetScript(script);
  CTask task(platform::AnsiToWide(Locator("pkg", 3)), (folder_ / "p.exe").string(), EngineSetup());
  ASSERT_TRUE(task.StartTask());
  fake::Engine().Emit(1, zentcore::kEventStartResult, 1, 0);
  std::this_thread::sleep_for(250ms);
  EXPECT_FALSE(task.WriterEnded());
  const auto t = std::chrono::steady_clock::now();
  task.StopTask();  // wakes the writer's wait at once
  EXPECT_LT(std::chrono::steady_clock::now() - t, 2s);
  EXPECT_TRUE(fake::Engine().GetRecord(0).released);
}

TEST_F(TaskTest, RunDownloadsIntoAPrivateFolderUnderASafeName) {
  struct Case {
    std::string suffix;
    std::string name;
  } cases[] = {{"setup", "setup.exe"},      {"setup.EXE", "setup.EXE"}, {"codec.zip", "codec.zip.exe"},
               {"", "abc.exe"},             {"../../evil", "abc.exe"},  {"..", "abc.exe"},
               {".", "abc.exe"},            {"a&#9;b", "abc.exe"},       {std::string(256, 'n'), "abc.exe"},
               {std::string(251, 'n'), std::string(251, 'n') + ".exe"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix);
    fake::Engine().Reset();
    const std::string data = "MZ package " + c.suffix;
    fake::Script script;
    script.vodSource = true;
    script.vodData = data;
    // The engine announces one byte more than it serves: the download stays
    // in progress, its file in place, until the run is stopped.
    script.vodFileSize = data.size() + 1;
    fake::Engine().SetScript(script);
    fake::Engine().SetUrlInfo("\xEF\xBB\xBF<zentmsupdate><zentcodecs url=\"" + Locator(c.suffix, data.size()) +
                                  "\" md5=\"" + Md5Hex(data) + "\"/></zentmsupdate>",
                              0);
    CUpdate update(FastUpdate());
    ASSERT_TRUE(update.StartRun("http://u", UpdateKind::Codecs));
    ASSERT_TRUE(WaitFor(StreamStarted));
    fake::Engine().Emit(1, zentcore::kEventStartResult, 1, 0);
    const std::string path = platform::WideToAnsi(update.LastManifest().downloadPath);
    ASSERT_TRUE(WaitFor([&] { return Contents(path) == data; }));
    EXPECT_EQ(fs::path(path).filename().string(), c.name);
    const fs::path folder = fs::path(path).parent_path();
    EXPECT_EQ(folder.filename().string().rfind("zentstream-update-" + std::to_string(::getpid()) + "-", 0), 0u);
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(WaitFor([&] { return update.GetProgress() == static_cast<double>(data.size()) / (data.size() + 1); }));
    update.StopRun();
    EXPECT_FALSE(update.HasInstalled());
    EXPECT_FALSE(fs::exists(folder));  // a stopped download leaves nothing either
  }
}
