// Start/stop storms: instances stopped and released at any point of their
// life, by the stream object from several threads at once, and by a host
// that holds its lock while an engine thread waits for it inside the
// callback. Nothing may deadlock, hang or touch freed memory (ThreadSanitizer
// and AddressSanitizer watch the last).
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <thread>

#include "platform/CodePage.h"
#include "platform/Com.h"
#include "stream/Pack.h"
#include "stream/ZentStreamSvr.h"
#include "tests/engines/p2pcore/EngineClient.h"
#include "tests/engines/p2pcore/StreamObjectStorm.h"
#include "tests/engines/p2pcore/TestServer.h"

namespace {

using httptest::CInstance;
using httptest::CTestHost;

struct Sources {
  httptest::CTestServer server;
  std::shared_ptr<httptest::CFeed> live;
  std::vector<std::string> urls;

  Sources() {
    server.Serve("/vod.bin", httptest::PositionBytes(256 * 1024));
    server.Stall("/stall", httptest::PositionBytes(100000), 1000);
    server.Status("/missing", 404);
    live = server.Fed("/live");
    urls = {server.Url("/vod.bin"), server.Url("/live"), server.Url("/stall"), server.Url("/missing"),
            "http://127.0.0.1:1/refused"};
    live->Send(httptest::PositionBytes(4096));
  }
};

TEST(HttpEngineStorm, StartStopThroughTheStreamObject) {
  Sources sources;
  CZentStreamSvr::Options options;
  options.enginePath = httptest::EnginePath();
  CZentStreamSvr* svr = CZentStreamSvr::Create(options);
  ASSERT_NE(svr, nullptr);

  BlockBuffer props;
  ASSERT_TRUE(PackPropertyList({{"http_stall_timeout_ms", "100"}, {"memorysize", "65536"}}, props));
  httptest::StormThroughStreamObject(svr, props, 4, 12, std::chrono::milliseconds(3), [&](int t, int round) {
    return sources.urls[static_cast<size_t>(t + round) % sources.urls.size()];
  });
  svr->Release();
}

TEST(HttpEngineStorm, StopWhileAnEngineThreadWaitsInTheCallback) {
  Sources sources;
  static CTestHost* host = new CTestHost;
  for (uint32_t round = 1; round <= 20; ++round) {
    const int before = host->arrived;
    std::unique_lock<std::recursive_mutex> held(host->lock);
    CInstance instance(*host, round, sources.urls[round % sources.urls.size()]);
    ASSERT_TRUE(httptest::WaitUntil([&] { return host->arrived > before; })) << round;
    instance.End();  // the event thread is blocked on the lock this thread holds
    // The streams share one event thread: the next round starts once the
    // call that waited here has got through.
    held.unlock();
    ASSERT_TRUE(httptest::WaitUntil([&] { return !host->Events(round).empty(); })) << round;
  }
}

}  // namespace
