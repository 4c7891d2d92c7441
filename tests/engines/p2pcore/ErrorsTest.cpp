// Sources that go wrong, and logins: each gives the events a player can
// show, and Stop and Release come back whatever the source is doing.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

#include "tests/engines/p2pcore/EngineClient.h"
#include "tests/engines/p2pcore/TestServer.h"

namespace {

using httptest::CInstance;
using httptest::CTestHost;
using Event = CTestHost::Event;

constexpr uint32_t kPhase = zentcore::kEventPhase;
constexpr uint32_t kStart = zentcore::kEventStartResult;
constexpr uint32_t kText = zentcore::kEventPlayerText;

CTestHost& Host() {
  static CTestHost* host = new CTestHost;
  return *host;
}

// The events up to the first buffer report, as "code:arg" words; a player
// text as "text".
std::string Sequence(const std::vector<Event>& events) {
  std::string out;
  for (const Event& e : events) {
    if (e.code == kPhase && e.arg1 == 9) break;
    if (!out.empty()) out += ' ';
    out += e.code == kText ? std::string("text") : std::to_string(e.code == kPhase ? 0x512 : e.code) + ":" + std::to_string(e.arg1);
  }
  return out;
}

TEST(HttpEngineErrors, BadSourcesAndLogins) {
  httptest::CTestServer server;
  const std::string body = httptest::PositionBytes(100000);
  server.Serve("/ok.bin", body);
  server.Serve("/cgi-bin/vod.fcgi", "welcome");
  server.Status("/missing", 404);
  server.Status("/cgi-bin/denied.fcgi", 403);
  server.Redirect("/loop", server.Url("/loop"));
  server.Stall("/stall", body, 1000);
  server.Cut("/cut", body, 5000);
  const std::string refused = "http://127.0.0.1:1/nothing";  // no one listens on port 1

  const std::string start = std::to_string(kStart), phase = std::to_string(0x512);
  struct Case {
    std::string name, movie, cgi;
    std::string sequence;  // the events until the first buffer report
    std::string text;      // a player text that must come; empty: none
  } cases[] = {
      {"refused", refused, "", phase + ":4 " + phase + ":6 text " + start + ":0", "127.0.0.1"},
      {"404", server.Url("/missing"), "", phase + ":4 " + phase + ":6 text " + start + ":0", "HTTP 404 from"},
      {"redirect loop", server.Url("/loop"), "", phase + ":4 " + phase + ":6 text " + start + ":0", "edirect"},
      {"stall", server.Url("/stall"), "", phase + ":4 " + phase + ":5 " + start + ":1", "No data from"},
      {"cut", server.Url("/cut"), "", phase + ":4 " + phase + ":5 " + start + ":1", "remaining"},
      {"login denied", server.Url("/ok.bin"), server.Url("/cgi-bin/denied.fcgi"),
       phase + ":1 " + phase + ":3 text " + start + ":0", "HTTP 403 from"},
      {"login ok", server.Url("/ok.bin"), server.Url("/cgi-bin/vod.fcgi"),
       phase + ":1 " + phase + ":2 " + start + ":1 " + phase + ":4 " + phase + ":5", ""},
      {"login is the source", "", server.Url("/cgi-bin/vod.fcgi"),
       phase + ":1 " + phase + ":2 " + start + ":1", ""},
      {"login refused", server.Url("/ok.bin"), refused + ".fcgi", phase + ":1 " + phase + ":3 text " + start + ":0",
       "127.0.0.1"},
  };
  uint32_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Tried once: what a player hears when the source is given up on.
    CInstance instance(Host(), ++id, c.movie, {{"http_stall_timeout_ms", "300"}, {"http_retries", "0"}}, c.cgi,
                       "type=vod&cid=1");
    ASSERT_EQ(instance.StartResult(), 0);
    if (!c.text.empty()) {
      EXPECT_TRUE(Host().WaitForText(id, c.text));
    } else {
      EXPECT_TRUE(Host().WaitForEvent(id, kPhase, 9));
    }
    // A failed source tells a player so, instead of leaving it waiting.
    const httptest::Fetched played = httptest::Fetch(instance.PlayUrl());
    if (c.sequence.find(start + ":0") != std::string::npos) {
      EXPECT_EQ(played.status, 502);
    }
    if (c.name == "cut") {
      EXPECT_NE(played.error, "") << "a cut source cuts its players";
      // One asking for a range the source never delivered hears so at once,
      // in a status line.
      const auto asked = std::chrono::steady_clock::now();
      const httptest::Fetched range = httptest::Fetch(instance.PlayUrl(), "5000-");
      EXPECT_EQ(range.error, "");
      EXPECT_EQ(range.status, 502);
      EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
    }
    // Events come from the engine's own thread: the last one expected may
    // still be on its way after the text.
    const std::string last = c.sequence.substr(c.sequence.rfind(' ') + 1);
    const uint32_t lastCode = std::stoul(last.substr(0, last.find(':')));
    const uintptr_t lastArg = std::stoul(last.substr(last.find(':') + 1));
    EXPECT_TRUE(Host().WaitForEvent(id, lastCode == 0x512 ? kPhase : lastCode, lastArg)) << last;
    EXPECT_EQ(Sequence(Host().Events(id)), c.sequence);
    uint64_t down = 0;
    instance->GetTotalDown(&down);
    if (c.name == "stall") {
      EXPECT_EQ(down, 1000u);
    } else if (c.name == "cut") {
      EXPECT_EQ(down, 5000u);
    }
  }
  // Stopping an instance that is still connecting, or waiting on a stalled
  // server, comes back (the test would hang otherwise).
  for (const std::string& movie : {server.Url("/stall"), refused}) {
    CInstance instance(Host(), ++id, movie);
    instance.End();
  }
}

// A cache that refuses bytes (here: past the process's file size limit)
// ends the download with a text, and the player that was being served is
// cut instead of left waiting.
TEST(HttpEngineErrors, ACacheThatRefusesBytesEndsTheSource) {
  constexpr rlim_t kLimit = 1u << 20;
  httptest::CTestServer server;
  server.Serve("/big.bin", httptest::PositionBytes(3 * kLimit + 5));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);  // a refused write fails instead of ending the process
  rlimit limited = saved;
  limited.rlim_cur = kLimit;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  {
    CInstance instance(Host(), 500, server.Url("/big.bin"));
    ASSERT_EQ(instance.StartResult(), 0);
    const httptest::Fetched played = httptest::Fetch(instance.PlayUrl());
    EXPECT_TRUE(Host().WaitForText(500, "The cache cannot hold"));
    EXPECT_NE(played.error, "");
    uint64_t have = 0;
    instance->GetVodDownloaded(&have);
    EXPECT_LE(have, kLimit);
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
}

// What a player sends is bounded: a request whose head or body never ends
// is refused instead of being held in memory.
TEST(HttpEngineErrors, PlayerRequestsAreBounded) {
  httptest::CTestServer server;
  server.Serve("/ok.bin", "ok");
  CInstance instance(Host(), 600, server.Url("/ok.bin"));
  ASSERT_EQ(instance.StartResult(), 0);
  const uint16_t port = instance.PlayPort();
  constexpr size_t kFlood = 64u << 20;
  const std::string get = "GET " + instance.PlayPath() + " HTTP/1.1\r\n";
  for (const std::string& head : {get + "X-Endless: ", get + "Content-Length: 100000000000\r\n\r\n"}) {
    const int fd = httptest::ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    const timeval patience{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    const std::string flood(1u << 16, 'a');
    size_t taken = 0;
    for (ssize_t n = 0; taken < kFlood && (n = ::send(fd, flood.data(), flood.size(), MSG_NOSIGNAL)) > 0;) taken += n;
    EXPECT_LT(taken, kFlood) << head;
    ::close(fd);
  }
}

}  // namespace
