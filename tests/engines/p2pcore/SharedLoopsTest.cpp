// Many streams cost their listening socket, cache file and connections, not
// threads of their own: the streams, downloading or idle, share the engine's
// loops and its event thread; a stopped stream leaves nothing behind.
#include <gtest/gtest.h>
#include <malloc.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "tests/engines/p2pcore/EngineClient.h"
#include "tests/engines/p2pcore/TestServer.h"

// The sanitizers' allocator stands in for malloc when one is linked in.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace {

using httptest::CInstance;

// Bytes the process's heap has handed out and not had back.
size_t HeapInUse() {
  if (__sanitizer_get_current_allocated_bytes) return __sanitizer_get_current_allocated_bytes();
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// A host that keeps nothing of the events, so that the heap counts the
// engine's memory alone.
class CDropEvents final : public zentcore::IEventNotify {
 public:
  int32_t NotifyCoreEvent(uint32_t, uintptr_t, uintptr_t, uintptr_t, uint32_t) override { return 0; }
};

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

TEST(HttpEngineSharedLoops, StartedAndStoppedStreamsLeaveNoMemoryBehind) {
  static CDropEvents* host = new CDropEvents;
  httptest::CTestServer server;
  server.Serve("/movie.ts", httptest::PositionBytes(16 * 1024));
  const std::string url = server.Url("/movie.ts");
  constexpr uint32_t kCycles = 1000;
  // A stream held on to costs about a KiB. What the engine keeps for later
  // streams (its loop, curl's state) is made by the first ones; the
  // allocator's per-thread caches make some noise.
  constexpr size_t kMostGrowth = 256 * 1024;
  uint32_t id = 0;
  auto cycle = [&] {
    zentcore::ICoreStream* core = nullptr;
    ASSERT_GE(httptest::Engine().create(&core), 0);
    ASSERT_GE(core->Init(host, ++id, 0, 0), 0);
    const zentcore::StartParams params{0, 0, "", "", "", "", url.c_str()};
    EXPECT_EQ(core->Start(params), 0);
    core->Stop();
    core->Release();
  };
  for (int i = 0; i < 20; ++i) cycle();
  const size_t before = HeapInUse();
  for (uint32_t i = 0; i < kCycles; ++i) cycle();
  // What a stop lets go goes on the loops, within moments.
  EXPECT_TRUE(httptest::WaitUntil([&] { return HeapInUse() <= before + kMostGrowth; }))
      << (HeapInUse() - before) << " bytes more on the heap after " << kCycles << " streams were started and stopped";
}

}  // namespace
