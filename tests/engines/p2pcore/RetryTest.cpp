// A source that fails is tried again while the stream lives: a refused
// connection, a 5xx or a body cut short, with a delay that doubles; a VOD
// download resumes where its cache ends. A player that comes before the
// source has answered (refused, or answering late) is held for its bytes up
// to the source's read time-out, and only then gets 503 with Retry-After.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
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

// Short delays, so that the tests run in moments.
const zentcore::PropertyMap kQuick{{"http_retry_first_ms", "20"}, {"http_retry_last_ms", "80"}};

size_t Texts(uint32_t id, const std::string& part) {
  const auto events = Host().Events(id);
  return static_cast<size_t>(std::count_if(events.begin(), events.end(), [&](const CTestHost::Event& e) {
    return e.code == zentcore::kEventPlayerText && e.text.find(part) != std::string::npos;
  }));
}

uint32_t Players(CInstance& instance) {
  uint32_t peers = 0;
  instance->GetConnectedPeers(&peers);
  return peers;
}

TEST(HttpEngineRetry, PlayersAreHeldUntilTheOriginAnswers) {
  const std::string movie = httptest::PositionBytes(2 << 20);
  // A player held past the hold (the source's read time-out) hears when to
  // ask again.
  zentcore::PropertyMap brief = kQuick;
  brief["http_read_timeout_ms"] = "100";
  uint32_t id = 0;
  for (const bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "the origin comes later" : "the origin answers late");
    httptest::CRefusingPort refusing;
    std::unique_ptr<httptest::CTestServer> origin;
    std::function<void()> answer;
    std::string url = "http://127.0.0.1:" + std::to_string(refusing.Port()) + "/movie.ts";
    if (!refused) {
      refusing.Release();
      origin = std::make_unique<httptest::CTestServer>();
      answer = origin->Late("/movie.ts", movie);
      url = origin->Url("/movie.ts");
    }
    CInstance held(Host(), ++id, url, kQuick);
    CInstance hurried(Host(), ++id, url, brief);
    ASSERT_EQ(held.StartResult(), 0);
    ASSERT_EQ(hurried.StartResult(), 0);
    if (refused) {
      ASSERT_TRUE(httptest::WaitUntil([&] { return Texts(id, "trying again in") >= 2; }));
    }
    const httptest::Fetched early = httptest::Fetch(hurried.PlayUrl());
    EXPECT_EQ(early.status, 503);
    EXPECT_NE(early.retryAfter, "");

    httptest::Fetched played;
    std::thread player([&] { played = httptest::Fetch(held.PlayUrl()); });
    ASSERT_TRUE(httptest::WaitUntil([&] { return Players(held) == 1; }));
    if (refused) {
      refusing.Release();
      origin = std::make_unique<httptest::CTestServer>(
          refusing.Port(), [&](httptest::CTestServer& s) { s.Serve("/movie.ts", movie); });
    } else {
      answer();
    }
    player.join();
    EXPECT_EQ(played.status, 200) << played.error;
    EXPECT_TRUE(played.body == movie) << played.body.size() << " bytes";
    if (refused) {
      EXPECT_TRUE(Host().WaitForText(id - 1, "The source answers again"));
    }
  }
}

TEST(HttpEngineRetry, ACutDownloadResumesWhereTheCacheEnds) {
  const std::string movie = httptest::PositionBytes(3 << 20);
  constexpr size_t kSent = 1 << 20;
  uint32_t id = 10;
  for (const bool ranges : {true, false}) {
    SCOPED_TRACE(ranges ? "the origin answers ranges" : "the origin answers whole");
    httptest::CTestServer origin;
    origin.CutOnce("/movie.ts", movie, kSent, ranges);
    CInstance instance(Host(), ++id, origin.Url("/movie.ts"), kQuick);
    ASSERT_EQ(instance.StartResult(), 0);
    // A player that came before the cut gets every byte across it.
    ASSERT_TRUE(Host().WaitForEvent(id, zentcore::kEventStartResult, 1));
    EXPECT_TRUE(httptest::Fetch(instance.PlayUrl()).body == movie);
    EXPECT_EQ(origin.Hits("/movie.ts"), 2);
    EXPECT_EQ(Texts(id, "trying again in"), 1u);
    EXPECT_TRUE(Host().WaitForText(id, "The source answers again"));
    uint64_t down = 0;
    instance->GetTotalDown(&down);
    EXPECT_EQ(down, movie.size());
  }
}

TEST(HttpEngineRetry, OnlyFailuresWorthATryAreTriedAgainAndAsOftenAsAllowed) {
  httptest::CTestServer origin;
  origin.Status("/missing", 404);
  origin.Status("/busy", 503);
  struct Case {
    std::string path;
    int hits;
  } cases[] = {{"/missing", 1}, {"/busy", 3}};
  uint32_t id = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    zentcore::PropertyMap properties = kQuick;
    properties["http_retries"] = "2";
    CInstance instance(Host(), ++id, origin.Url(c.path), properties);
    ASSERT_EQ(instance.StartResult(), 0);
    ASSERT_TRUE(Host().WaitForEvent(id, zentcore::kEventStartResult, 0));
    EXPECT_EQ(origin.Hits(c.path), c.hits);
    EXPECT_EQ(Texts(id, "trying again in"), static_cast<size_t>(c.hits - 1));
    EXPECT_EQ(httptest::Fetch(instance.PlayUrl()).status, 502);
  }
}

}  // namespace
