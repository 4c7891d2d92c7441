// What a player can show beside the start and the phases: the buffer
// filling again after a seek past the cache, the stream's figures, and
// which of the NAT and STUN settings the engine uses (its trace says).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "tests/engines/p2pcore/EngineClient.h"
#include "tests/engines/p2pcore/TestServer.h"

namespace {

using httptest::CInstance;
using httptest::CTestHost;

CTestHost& Host() {
  static CTestHost* host = new CTestHost;
  return *host;
}

std::vector<uintptr_t> BufferReports(uint32_t id) {
  std::vector<uintptr_t> percents;
  for (const auto& e : Host().Events(id))
    if (e.code == zentcore::kEventPhase && e.arg1 == 9) percents.push_back(e.arg2);
  return percents;
}

TEST(HttpEngineReports, ASeekPastTheCacheBuffersAgain) {
  httptest::CTestServer server;
  constexpr size_t kSize = 1 << 20, kSeek = 600000;
  const std::string movie = httptest::PositionBytes(kSize);
  auto feed = server.Fed("/movie.ts", kSize);
  // 80 KiB a second: a player buffers 160 KiB.
  CInstance instance(Host(), 1, server.Url("/movie.ts"), {{"vod_filebitrate", "655360"}});
  ASSERT_TRUE(httptest::WaitUntil([&] { return server.Hits("/movie.ts") == 1; }));
  feed->Send(movie.substr(0, 200 * 1024));
  ASSERT_TRUE(httptest::WaitUntil([&] { return !BufferReports(1).empty() && BufferReports(1).back() == 100; }));
  // The bytes are written to the cache a moment after they are counted: a
  // read of them waits until they are there, so the seek starts from them.
  ASSERT_EQ(httptest::Fetch(instance.PlayUrl(), "0-" + std::to_string(200 * 1024 - 1)).body,
            movie.substr(0, 200 * 1024));
  const size_t first = BufferReports(1).size();

  httptest::Fetched seeked;
  std::thread player([&] { seeked = httptest::Fetch(instance.PlayUrl(), std::to_string(kSeek) + "-"); });
  ASSERT_TRUE(httptest::WaitUntil([&] { return BufferReports(1).size() > first; }));
  EXPECT_EQ(BufferReports(1).back(), 0u);
  feed->Send(movie.substr(200 * 1024));
  feed->End();
  player.join();
  EXPECT_TRUE(seeked.body == movie.substr(kSeek));
  // The events reach the host on the engine's event thread, perhaps after
  // the reply has ended.
  EXPECT_TRUE(httptest::WaitUntil([&] { return BufferReports(1).back() == 100; }));
  EXPECT_GE(BufferReports(1).size(), first + 2);
}

TEST(HttpEngineReports, FiguresComeWhileTheyChange) {
  httptest::CTestServer server;
  const std::string movie = httptest::PositionBytes(100000);
  server.Serve("/movie.ts", movie);
  CInstance instance(Host(), 2, server.Url("/movie.ts"), {{"http_figures_ms", "10"}});
  ASSERT_EQ(httptest::Fetch(instance.PlayUrl()).body, movie);
  auto figures = [] {
    std::vector<std::string> texts;
    for (const auto& e : Host().Events(2))
      if (e.code == zentcore::kEventText) texts.push_back(e.text);
    return texts;
  };
  ASSERT_TRUE(httptest::WaitUntil([&] {
    const auto texts = figures();
    return !texts.empty() && texts.back().find("total up 100000") != std::string::npos;
  }));
  const std::string last = figures().back();
  EXPECT_NE(last.find("total down 100000"), std::string::npos) << last;
  EXPECT_NE(last.find("downloaded 100.0%"), std::string::npos) << last;
  EXPECT_NE(last.find("peers 0"), std::string::npos) << last;
  // Once nothing changes, nothing more is said.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const size_t quiet = figures().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(figures().size(), quiet);
}

TEST(HttpEngineReports, TheTraceSaysNatAndStunAreNotUsed) {
  httptest::CScratch scratch;
  const std::string trace = (scratch.Path() / "trace.txt").string();
  scratch.Set("ZENTSTREAM_TRACE", trace);
  httptest::CTestServer server;
  server.Serve("/movie.ts", "m");
  CInstance instance(Host(), 3, server.Url("/movie.ts"), {}, "", "", 0, 0, "fullcone", "stun.example:3478");
  ASSERT_EQ(instance.StartResult(), 0);
  std::ifstream in(trace);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("nat \"fullcone\", stun \"stun.example:3478\": neither used"), std::string::npos) << text;
}

}  // namespace
