// A source that fails is tried again while the stream lives: a refused
// connection, a 5xx or a body cut short, with a delay that doubles; a VOD
// download resumes where its cache ends. Players waiting get the bytes once
// they come, or 503 with Retry-After while nothing is cached.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "tests/engines/http/EngineClient.h"
#include "tests/engines/http/TestServer.h"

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

TEST(HttpEngineRetry, AnOriginThatComesLaterPlays) {
  httptest::CRefusingPort refusing;
  const uint16_t port = refusing.Port();
  const std::string movie = httptest::PositionBytes(2 << 20);
  CInstance instance(Host(), 1, "http://127.0.0.1:" + std::to_string(port) + "/movie.ts", kQuick);
  ASSERT_EQ(instance.StartResult(), 0);
  ASSERT_TRUE(httptest::WaitUntil([&] { return Texts(1, "trying again in") >= 2; }));
  // Nothing cached yet: the player hears when to ask again.
  const httptest::Fetched early = httptest::Fetch(instance.PlayUrl());
  EXPECT_EQ(early.status, 503);
  EXPECT_NE(early.retryAfter, "");

  refusing.Release();
  httptest::CTestServer origin(port, [&](httptest::CTestServer& s) { s.Serve("/movie.ts", movie); });
  ASSERT_TRUE(Host().WaitForEvent(1, zentcore::kEventStartResult, 1));
  EXPECT_TRUE(httptest::Fetch(instance.PlayUrl()).body == movie);
  EXPECT_TRUE(Host().WaitForText(1, "The source answers again"));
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
