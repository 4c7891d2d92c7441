// What the play server refuses: requests that name another host (a page
// that rebound its name to 127.0.0.1), paths other than the stream's own
// unguessable one, and connections that hold a place without a request;
// and what it never cuts: a player that pauses its reply, a live stream
// between pieces.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <set>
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

int Send(uint16_t port, const std::string& bytes, int receiveBuffer = 0) {
  const int fd = httptest::ConnectLoopback(port, receiveBuffer);
  if (fd >= 0) ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  return fd;
}

// Everything the server sends until it closes (at most 10 s).
std::string ReadToClose(int fd) {
  std::string got;
  char buf[65536];
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// The server closed the connection (within 10 s), having sent nothing.
bool ClosedSilently(int fd) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    return ::recv(fd, &c, 1, 0) <= 0;
  }
  return false;
}

// A one-request exchange: the answer's status line and its body.
struct Answer {
  std::string status, body;
};
Answer Ask(uint16_t port, const std::string& request) {
  const int fd = Send(port, request);
  const std::string got = ReadToClose(fd);
  ::close(fd);
  const size_t head = got.find("\r\n\r\n");
  Answer answer;
  answer.status = got.substr(0, got.find("\r\n"));
  if (head != std::string::npos) answer.body = got.substr(head + 4);
  return answer;
}

TEST(HttpEnginePlayServer, OnlyTheLoopbackNamedInHostIsServed) {
  httptest::CTestServer server;
  const std::string movie = httptest::PositionBytes(64 * 1024);
  server.Serve("/movie.ts", movie);
  CInstance instance(Host(), 701, server.Url("/movie.ts"));
  ASSERT_EQ(instance.StartResult(), 0);
  const std::string port = std::to_string(instance.PlayPort());
  const std::string other = std::to_string(instance.PlayPort() == 1 ? 2 : instance.PlayPort() - 1);
  struct Case {
    const char* host;  // nullptr: no Host header
    bool served;
  } cases[] = {
      {nullptr, true},
      {"127.0.0.1", true},
      {"127.0.0.1:%p", true},
      {"localhost:%p", true},
      {"LocalHost", true},
      {"[::1]:%p", true},
      {"[::1]", true},
      {"evil.example:%p", false},  // a page's own name, rebound to 127.0.0.1
      {"evil.example", false},
      {"127.0.0.1.evil.example:%p", false},
      {"localhost.:%p", false},
      {"127.0.0.1:%o", false},
      {"127.0.0.1:%px", false},
      {"127.0.0.1:", false},
      {"[::1]evil:%p", false},
      {"[::1", false},
      {"", false},
  };
  for (const Case& c : cases) {
    std::string request = "GET " + instance.PlayPath() + " HTTP/1.1\r\nConnection: close\r\n";
    std::string host = c.host ? c.host : "";
    for (size_t at; (at = host.find("%p")) != std::string::npos;) host.replace(at, 2, port);
    for (size_t at; (at = host.find("%o")) != std::string::npos;) host.replace(at, 2, other);
    if (c.host) request += "Host: " + host + "\r\n";
    const Answer answer = Ask(instance.PlayPort(), request + "\r\n");
    if (c.served) {
      EXPECT_EQ(answer.status, "HTTP/1.1 200 OK") << host;
      EXPECT_TRUE(answer.body == movie) << host;
    } else {
      EXPECT_EQ(answer.status, "HTTP/1.1 403 Forbidden") << host;
      EXPECT_EQ(answer.body, "") << host;
    }
  }
}

TEST(HttpEnginePlayServer, OnlyTheStreamsOwnPathIsServed) {
  httptest::CTestServer server;
  server.Serve("/movie.ts", "movie");
  CInstance first(Host(), 711, server.Url("/movie.ts")), second(Host(), 712, server.Url("/movie.ts"));
  ASSERT_EQ(first.StartResult(), 0);
  ASSERT_EQ(second.StartResult(), 0);
  // 128 random bits each, in hex.
  std::set<std::string> tokens;
  for (const CInstance* instance : {&first, &second}) {
    const std::string path = instance->PlayPath();
    ASSERT_EQ(path.rfind("/stream/", 0), 0u) << path;
    const std::string token = path.substr(8);
    EXPECT_EQ(token.size(), 32u) << path;
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << path;
    tokens.insert(token);
  }
  EXPECT_EQ(tokens.size(), 2u);

  const std::string path = first.PlayPath();
  std::string flipped = path;
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  for (const std::string& wrong : {std::string("/stream"), std::string("/stream/"), std::string("/"), flipped,
                                   path.substr(0, path.size() - 1), path + "0", path + "/", second.PlayPath(),
                                   std::string("/stream/") + path}) {
    EXPECT_EQ(Ask(first.PlayPort(), "GET " + wrong + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                  .status,
              "HTTP/1.1 404 Not Found")
        << wrong;
  }
  const Answer query = Ask(first.PlayPort(), "GET " + path + "?at=0 HTTP/1.0\r\n\r\n");
  EXPECT_EQ(query.status, "HTTP/1.0 200 OK");
  EXPECT_EQ(query.body, "movie");
  EXPECT_EQ(httptest::Fetch(first.PlayUrl()).body, "movie");
}

// Connections that send part of a head, or a head byte by byte, or that
// stay after their reply, are closed after the periods; past the cap a new
// one without a request is closed at once; and the stream plays on.
TEST(HttpEnginePlayServer, ConnectionsWithoutARequestAreTimedAndCounted) {
  httptest::CTestServer server;
  server.Serve("/movie.ts", "movie");
  {
    httptest::CScratch scratch;
    scratch.Set("ZENT_HTTP_HEAD_TIMEOUT_MS", "200");
    scratch.Set("ZENT_HTTP_IDLE_TIMEOUT_MS", "300");
    CInstance instance(Host(), 721, server.Url("/movie.ts"));
    ASSERT_EQ(instance.StartResult(), 0);
    const uint16_t port = instance.PlayPort();
    const std::string get = "GET " + instance.PlayPath() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";

    const int half = Send(port, get);
    EXPECT_TRUE(ClosedSilently(half));
    ::close(half);

    // A byte at a time, each well within the period: the head as a whole is late.
    const std::string whole = get + "\r\n";
    const int slow = Send(port, whole.substr(0, 1));
    bool cut = false;
    for (size_t at = 1; at < whole.size() && !cut; ++at) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      cut = ::send(slow, &whole[at], 1, MSG_NOSIGNAL) != 1;
      pollfd p{slow, POLLIN, 0};
      cut = cut || ::poll(&p, 1, 0) == 1;
    }
    EXPECT_TRUE(cut || ClosedSilently(slow));
    ::close(slow);

    // A kept-alive player that asks nothing more.
    const int kept = Send(port, whole);
    std::string reply;
    char buf[4096];
    while (reply.find("movie") == std::string::npos) {
      const ssize_t n = ::recv(kept, buf, sizeof buf, 0);
      ASSERT_GT(n, 0);
      reply.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK", 0), 0u);
    EXPECT_TRUE(ClosedSilently(kept));
    ::close(kept);
    EXPECT_EQ(httptest::Fetch(instance.PlayUrl()).body, "movie");
  }
  {
    httptest::CScratch scratch;
    scratch.Set("ZENT_HTTP_MAX_WAITING", "4");
    CInstance instance(Host(), 722, server.Url("/movie.ts"));
    ASSERT_EQ(instance.StartResult(), 0);
    const uint16_t port = instance.PlayPort();
    std::vector<int> held;
    for (int i = 0; i < 4; ++i) held.push_back(Send(port, "GET "));
    // The fifth is closed long before a head period (10 s) could end it.
    const int fifth = Send(port, "");
    pollfd p{fifth, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 5000), 1);
    char c;
    EXPECT_LE(::recv(fifth, &c, 1, 0), 0);
    ::close(fifth);
    for (int fd : held) {
      pollfd q{fd, POLLIN, 0};
      EXPECT_EQ(::poll(&q, 1, 0), 0) << "one within the cap was closed";
      ::close(fd);
    }
    // Their places come back.
    EXPECT_TRUE(httptest::WaitUntil([&] { return httptest::Fetch(instance.PlayUrl()).body == "movie"; }));
  }
}

// The periods are for connections without a request: a reply runs as long
// as the player takes to read it, and a live one as long as the source
// takes between pieces.
TEST(HttpEnginePlayServer, PausedRepliesAreNeverCut) {
  httptest::CScratch scratch;
  scratch.Set("ZENT_HTTP_HEAD_TIMEOUT_MS", "50");
  scratch.Set("ZENT_HTTP_IDLE_TIMEOUT_MS", "50");
  httptest::CTestServer server;
  const std::string movie = httptest::PositionBytes(8u << 20);
  server.Serve("/movie.ts", movie);
  auto feed = server.Fed("/live");

  CInstance vod(Host(), 731, server.Url("/movie.ts"));
  ASSERT_EQ(vod.StartResult(), 0);
  const int paused = Send(vod.PlayPort(), "GET " + vod.PlayPath() + " HTTP/1.0\r\n\r\n", 4096);

  CInstance live(Host(), 732, server.Url("/live"));
  ASSERT_EQ(live.StartResult(), 0);
  ASSERT_TRUE(httptest::WaitUntil([&] { return server.Hits("/live") == 1; }));
  const std::string stream = httptest::PositionBytes(64 * 1024);
  feed->Send(stream.substr(0, 1000));
  ASSERT_TRUE(httptest::WaitUntil([&] {
    uint8_t isLive = 0;
    live->IsLive(&isLive);
    return isLive == 1;
  }));
  const int waiting = Send(live.PlayPort(), "GET " + live.PlayPath() + " HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(httptest::WaitUntil([&] {
    uint32_t players = 0;
    live->GetConnectedPeers(&players);
    return players == 1;
  }));

  // Many periods pass with nothing read and nothing to send.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  feed->Send(stream.substr(1000));
  feed->End();
  const std::string vodGot = ReadToClose(paused), liveGot = ReadToClose(waiting);
  ::close(paused);
  ::close(waiting);
  ASSERT_NE(vodGot.find("\r\n\r\n"), std::string::npos);
  EXPECT_TRUE(vodGot.substr(vodGot.find("\r\n\r\n") + 4) == movie);
  ASSERT_NE(liveGot.find("\r\n\r\n"), std::string::npos);
  EXPECT_TRUE(liveGot.substr(liveGot.find("\r\n\r\n") + 4) == stream);
}

}  // namespace
