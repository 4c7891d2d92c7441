// A source without a length, relayed to two players from the ring: the one
// that keeps up gets every byte; the one that does not read loses data from
// the front and never holds the source or the other player back.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/engines/p2pcore/EngineClient.h"
#include "tests/engines/p2pcore/TestServer.h"

namespace {

using httptest::CInstance;
using httptest::CTestHost;

// A player on a bare socket: HTTP/1.0, so the body ends when the connection does.
class RawPlayer {
 public:
  RawPlayer(const CInstance& instance, int receiveBuffer) {
    fd_ = httptest::ConnectLoopback(instance.PlayPort(), receiveBuffer);
    connected_ = fd_ >= 0;
    const std::string request = "GET " + instance.PlayPath() + " HTTP/1.0\r\n\r\n";
    connected_ = connected_ && ::send(fd_, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size());
  }
  ~RawPlayer() { ::close(fd_); }
  bool Connected() const { return connected_; }

  // Reads to the end of the connection; `body` grows as it goes.
  void ReadAll() {
    std::string got;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, n);
      const size_t end = got.find("\r\n\r\n");
      if (!headerDone_ && end != std::string::npos) {
        headerDone_ = true;
        got.erase(0, end + 4);
      }
      if (headerDone_) {
        body.append(got);
        got.clear();
        received = body.size();
      }
    }
  }

  std::string body;
  std::atomic<size_t> received{0};

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool headerDone_ = false;
};

// True when `got` is the stream's start followed by later runs of it, each
// further on than the one before: what a player that lost data may see.
bool IsRunsOf(const std::string& stream, const std::string& got, size_t* runs) {
  constexpr size_t kWindow = 64;  // enough position words to place a run
  size_t at = 0, from = 0;
  *runs = 0;
  while (from < got.size()) {
    if (at < stream.size() && stream[at] == got[from]) {
      ++at, ++from;
      continue;
    }
    const std::string window = got.substr(from, kWindow);
    const size_t next = stream.find(window, at);
    if (next == std::string::npos || next < at) return false;
    at = next;
    ++*runs;
  }
  return true;
}

TEST(HttpEngineLive, TwoPlayersOneSlow) {
  static CTestHost* host = new CTestHost;
  httptest::CTestServer server;
  auto feed = server.Fed("/live");
  constexpr size_t kRing = 1u << 20;
  constexpr size_t kPiece = 128u * 1024;
  constexpr size_t kTotal = 12u << 20;  // twice what the ring and the sockets hold
  const std::string stream = httptest::PositionBytes(kTotal);

  CInstance instance(*host, 1, server.Url("/live"), {{"memorysize", std::to_string(kRing)}});
  ASSERT_EQ(instance.StartResult(), 0);
  ASSERT_TRUE(httptest::WaitUntil([&] { return server.Hits("/live") == 1; }));
  feed->Send(stream.substr(0, kPiece));
  ASSERT_TRUE(httptest::WaitUntil([&] {
    uint8_t live = 0;
    instance->IsLive(&live);
    return live == 1;
  }));
  RawPlayer fast(instance, 0), slow(instance, 4096);
  ASSERT_TRUE(fast.Connected() && slow.Connected());
  ASSERT_TRUE(httptest::WaitUntil([&] {
    uint32_t peers = 0;
    instance->GetConnectedPeers(&peers);
    return peers == 2;
  }));
  std::thread fastReader([&] { fast.ReadAll(); });

  // Each piece goes out once the fast player has the one before, so it is
  // never more than a piece behind; the slow one reads nothing meanwhile.
  for (size_t at = kPiece; at < kTotal; at += kPiece) {
    ASSERT_TRUE(httptest::WaitUntil([&] { return fast.received >= at; }))
        << "the fast player stalled at " << fast.received << " of " << at << "; " << [&] {
             uint64_t down = 0, up = 0;
             instance->GetTotalDown(&down);
             instance->GetTotalUp(&up);
             return std::to_string(down) + " down, " + std::to_string(up) + " up";
           }();
    feed->Send(stream.substr(at, kPiece));
  }
  feed->End();
  fastReader.join();
  EXPECT_TRUE(fast.body == stream) << fast.body.size() << " of " << kTotal;

  uint64_t down = 0;
  instance->GetTotalDown(&down);
  EXPECT_EQ(down, kTotal);

  slow.ReadAll();
  size_t runs = 0;
  EXPECT_LT(slow.body.size(), kTotal);
  EXPECT_TRUE(IsRunsOf(stream, slow.body, &runs));
  EXPECT_GE(runs, 1u);
  EXPECT_EQ(slow.body.substr(slow.body.size() - 8), stream.substr(kTotal - 8));  // it still got the end
}

// Properties come from callers: a window larger than the machine is held to
// the engine's ceiling instead of failing the allocation on the source thread.
TEST(HttpEngineLive, AHugeWindowIsHeldToTheCeiling) {
  static CTestHost* host = new CTestHost;
  httptest::CTestServer server;
  auto feed = server.Fed("/live");
  CInstance instance(*host, 1, server.Url("/live"), {{"memorysize", "1000000000000000"}});
  ASSERT_EQ(instance.StartResult(), 0);
  ASSERT_TRUE(httptest::WaitUntil([&] { return server.Hits("/live") == 1; }));
  const std::string stream = httptest::PositionBytes(64 * 1024);
  feed->Send(stream);
  ASSERT_TRUE(httptest::WaitUntil([&] {
    uint8_t live = 0;
    instance->IsLive(&live);
    return live == 1;
  }));
  RawPlayer player(instance, 0);
  ASSERT_TRUE(player.Connected());
  ASSERT_TRUE(httptest::WaitUntil([&] {
    uint32_t peers = 0;
    instance->GetConnectedPeers(&peers);
    return peers == 1;
  }));
  feed->End();
  player.ReadAll();
  EXPECT_EQ(player.body, stream);
}

}  // namespace
