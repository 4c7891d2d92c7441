// Many streams cost their listening socket, cache file and connections, not
// threads of their own: the streams, downloading or idle, share the engine's
// loops and its event thread.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "tests/engines/http/EngineClient.h"
#include "tests/engines/http/TestServer.h"

namespace {

using httptest::CInstance;

size_t Entries(const char* folder) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

TEST(HttpEngineSharedLoops, IdleStreamsHoldTwoDescriptorsAndNoThread) {
  static httptest::CTestHost* host = new httptest::CTestHost;
  httptest::CTestServer server;
  const std::string movie = httptest::PositionBytes(16 * 1024);
  server.Serve("/movie.ts", movie);
  constexpr size_t kStreams = 200;
  constexpr size_t kMostThreads = 64;

  // The first stream makes the event thread and a loop; what it leaves
  // behind once stopped is the baseline.
  { CInstance first(*host, 1, server.Url("/movie.ts")); }
  const size_t descriptors = Entries("/proc/self/fd");
  std::vector<std::unique_ptr<CInstance>> streams;
  for (uint32_t id = 2; streams.size() < kStreams; ++id) {
    streams.push_back(std::make_unique<CInstance>(*host, id, server.Url("/movie.ts")));
    ASSERT_EQ(streams.back()->StartResult(), 0);
  }
  for (auto& stream : streams) {
    ASSERT_TRUE(httptest::WaitUntil([&] {
      uint64_t have = 0;
      (*stream)->GetVodDownloaded(&have);
      return have == movie.size();
    }));
  }
  // The source threads leave once their downloads are done.
  EXPECT_TRUE(httptest::WaitUntil([&] { return Entries("/proc/self/task") <= kMostThreads; }))
      << Entries("/proc/self/task");
  EXPECT_TRUE(httptest::WaitUntil([&] { return Entries("/proc/self/fd") <= descriptors + 3 * kStreams; }))
      << Entries("/proc/self/fd") - descriptors << " descriptors for " << kStreams << " streams";

  // Every stream still plays.
  EXPECT_EQ(httptest::Fetch(streams.front()->PlayUrl()).body, movie);
  EXPECT_EQ(httptest::Fetch(streams.back()->PlayUrl()).body, movie);
}

TEST(HttpEngineSharedLoops, DownloadingStreamsTakeNoThreadAndLeaveNothingWhenStopped) {
  static httptest::CTestHost* host = new httptest::CTestHost;
  constexpr size_t kSent = 1000;
  constexpr size_t kStreams = 150;
  constexpr size_t kMostThreads = 64;
  // Each download gets its first bytes and then waits on its origin; then
  // all stop in the middle. The origin goes last: what it holds of the
  // connections is not counted.
  uint32_t id = 0;
  auto round = [&] {
    httptest::CTestServer server;
    server.Stall("/held.ts", httptest::PositionBytes(64 * 1024), kSent);
    std::vector<std::unique_ptr<CInstance>> streams;
    while (streams.size() < kStreams) {
      streams.push_back(std::make_unique<CInstance>(*host, ++id, server.Url("/held.ts"),
                                                    zentcore::PropertyMap{{"http_stall_timeout_ms", "60000"}}));
      ASSERT_EQ(streams.back()->StartResult(), 0);
    }
    for (auto& stream : streams) {
      ASSERT_TRUE(httptest::WaitUntil([&] {
        uint64_t have = 0;
        (*stream)->GetVodDownloaded(&have);
        return have == kSent;
      }));
    }
    EXPECT_LE(Entries("/proc/self/task"), kMostThreads) << "threads with " << kStreams << " downloads under way";
    streams.clear();
  };
  // The first round makes the loops, which stay.
  round();
  const size_t descriptors = Entries("/proc/self/fd");
  round();
  EXPECT_TRUE(httptest::WaitUntil([&] { return Entries("/proc/self/fd") <= descriptors; }))
      << Entries("/proc/self/fd") - descriptors << " descriptors left after the stops";
}

}  // namespace
