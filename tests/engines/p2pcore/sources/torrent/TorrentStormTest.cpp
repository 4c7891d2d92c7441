// Start/stop storms of torrent streams: magnets (v1 and v2) whose tracker
// refuses, stopped at any point of their life by the stream object from
// several threads at once, with players and VOD readers attached, and by a
// host that holds its lock while the engine waits to call it. Nothing may
// deadlock, hang or touch freed memory, and every cache folder goes.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <thread>

#include "platform/CodePage.h"
#include "platform/Com.h"
#include "stream/Pack.h"
#include "stream/ZentStreamSvr.h"
#include "tests/engines/p2pcore/EngineClient.h"
#include "tests/engines/p2pcore/StreamObjectStorm.h"

namespace {

using httptest::CInstance;
using httptest::CTestHost;

const zentcore::PropertyMap kProps = {{"bt_peer_timeout_ms", "20"}, {"bt_read_timeout_ms", "50"}};

// The session: loopback only, no discovery beyond the (refusing) tracker.
constexpr char kSettings[] = "[engine]\nbt_interfaces=127.0.0.1\nbt_dht=0\nbt_lsd=0\n";

std::string Magnet(int n) {
  char hex[65];
  for (int i = 0; i < 64; ++i) hex[i] = "0123456789abcdef"[(n * 7 + i * 13) % 16];
  hex[64] = '\0';
  const std::string tracker = "&tr=http://127.0.0.1:1/announce";
  return n % 2 ? "magnet:?xt=urn:btih:" + std::string(hex, 40) + tracker
               : "magnet:?xt=urn:btmh:1220" + std::string(hex) + tracker;
}

bool Empty(const std::filesystem::path& folder) {
  return httptest::WaitUntil([&] { return std::filesystem::is_empty(folder); });
}

TEST(TorrentEngineStorm, StartStopThroughTheStreamObject) {
  httptest::CScratch scratch;
  const auto tmp = scratch.UseAsTmp();
  scratch.WriteSettings(kSettings);
  CZentStreamSvr::Options options;
  options.enginePath = httptest::EnginePath();
  CZentStreamSvr* svr = CZentStreamSvr::Create(options);
  ASSERT_NE(svr, nullptr);
  BlockBuffer props;
  ASSERT_TRUE(PackPropertyList({kProps.begin(), kProps.end()}, props));
  httptest::StormThroughStreamObject(svr, props, 4, 10, std::chrono::milliseconds(10),
                                     [](int t, int round) { return Magnet(t * 10 + round); });
  svr->Release();
  EXPECT_TRUE(Empty(tmp));
}

TEST(TorrentEngineStorm, StopWhileTheEngineWaitsInTheCallback) {
  httptest::CScratch scratch;
  const auto tmp = scratch.UseAsTmp();
  scratch.WriteSettings(kSettings);
  static CTestHost* host = new CTestHost;
  for (uint32_t round = 1; round <= 10; ++round) {
    const int before = host->arrived;
    std::unique_lock<std::recursive_mutex> held(host->lock);
    CInstance instance(*host, round, Magnet(1000 + static_cast<int>(round)), kProps);
    ASSERT_TRUE(httptest::WaitUntil([&] { return host->arrived > before; })) << round;
    // A VOD reader on the way out: it gets nothing, and never hangs.
    zentcore::IVodFileSource* source = nullptr;
    ASSERT_EQ(instance->GetVodFileSource(&source), 0);
    zentcore::IVodFileReader* reader = source->OpenReader(0, 0, 0);
    ASSERT_NE(reader, nullptr);
    char buf[64];
    EXPECT_LE(reader->Read(0, 0, buf, sizeof buf), 0);
    instance.End();  // the event thread is blocked on the lock this thread holds
    held.unlock();
    ASSERT_TRUE(httptest::WaitUntil([&] { return !host->Events(round).empty(); })) << round;
  }
  EXPECT_TRUE(Empty(tmp));
}

}  // namespace
