// The URL exports: the size protocol of Plugin_GetURLInfo, Plugin_PostURLData
// and the VOD client service start and stop.
#include <gtest/gtest.h>

#include <vector>

#include "tests/engines/p2pcore/EngineClient.h"
#include "tests/engines/p2pcore/TestServer.h"

namespace {

// Calls the engine's URL functions against a loopback server and checks the return code, the size
// and the bytes left in the caller's buffer. The size goes in as the buffer's capacity and comes
// back as the body's length, so it has to be set again before a call that reuses the buffer. Zero
// is success and failures are negative, which is why the code below is cast to a signed type.
constexpr int32_t kBufferTooSmall = static_cast<int32_t>(0x8007000E);

TEST(HttpEngineUrlCalls, GetUrlInfoSizeProtocol) {
  httptest::CTestServer server;
  const std::string body = httptest::PositionBytes(5000);
  server.Serve("/update.xml", body);
  const auto& engine = httptest::Engine();
  const std::string url = server.Url("/update.xml");

  std::vector<char> buffer(4096, 'x');
  uint32_t size = static_cast<uint32_t>(buffer.size());
  // 4096 bytes cannot hold 5000: the call fails but still reports 5000, which sizes the next
  // buffer.
  EXPECT_EQ(engine.getUrlInfo(url.c_str(), buffer.data(), &size), kBufferTooSmall);
  EXPECT_EQ(size, body.size());

  buffer.assign(size, 'x');
  // An exact fit succeeds although no byte is left for a terminator, so the text is compared by
  // length.
  EXPECT_EQ(engine.getUrlInfo(url.c_str(), buffer.data(), &size), 0);
  EXPECT_EQ(std::string(buffer.data(), buffer.size()), body);

  buffer.assign(8000, 'x');
  size = 8000;
  EXPECT_EQ(engine.getUrlInfo(url.c_str(), buffer.data(), &size), 0);
  EXPECT_EQ(size, body.size());
  // With 8000 bytes there is room: the byte after the body, filled with 'x' before, becomes zero
  // and is not counted in the size.
  EXPECT_EQ(buffer[body.size()], '\0');

  // A path without a route, a port where no listener is expected, and an empty URL.
  for (const std::string& bad : {server.Url("/missing"), std::string("http://127.0.0.1:1/x"), std::string("")}) {
    size = 8000;
    EXPECT_LT(engine.getUrlInfo(bad.c_str(), buffer.data(), &size), 0) << bad;
  }
  EXPECT_LT(engine.getUrlInfo(url.c_str(), nullptr, &size), 0);
}

TEST(HttpEngineUrlCalls, PostSendsTheSecondTextToTheFirst) {
  httptest::CTestServer server;
  server.Echo("/report");
  const auto& engine = httptest::Engine();
  char answer[64] = {};
  uint32_t size = sizeof answer;
  EXPECT_EQ(engine.postUrlData(server.Url("/report").c_str(), "state=1&cid=7", answer, &size), 0);
  // Reading the answer as a C string works because the array starts zeroed and 13 characters leave
  // room in 64.
  EXPECT_EQ(std::string(answer), "state=1&cid=7");
  EXPECT_EQ(server.Hits("/report"), 1);
  size = sizeof answer;
  EXPECT_LT(engine.postUrlData(server.Url("/nowhere").c_str(), "x", answer, &size), 0);
}

TEST(HttpEngineUrlCalls, VodServiceStartAndStopAroundCalls) {
  httptest::CTestServer server;
  server.Serve("/a", "abc");
  const auto& engine = httptest::Engine();
  char buffer[8];
  // The second round shows that the service starts again after a stop.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(engine.startVod(), 0);
    uint32_t size = sizeof buffer;
    EXPECT_EQ(engine.getUrlInfo(server.Url("/a").c_str(), buffer, &size), 0);
    EXPECT_EQ(engine.stopVod(), 0);
    size = sizeof buffer;
    EXPECT_EQ(engine.getUrlInfo(server.Url("/a").c_str(), buffer, &size), 0);  // the calls hold what they need
  }
  EXPECT_EQ(engine.stopVod(), 0);  // a second stop is harmless
}

}  // namespace
