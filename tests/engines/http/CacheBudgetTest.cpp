// What a source's claims cost the disk: nothing is reserved on trust, a
// source longer than the stream's quota is refused before any byte is kept,
// and writing stops where the file system's free space reaches the reserve.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/engines/http/EngineClient.h"
#include "tests/engines/http/TestServer.h"

namespace {

namespace fs = std::filesystem;
using httptest::CInstance;
using httptest::CTestHost;

CTestHost& Host() {
  static CTestHost* host = new CTestHost;
  return *host;
}

TEST(HttpEngineCacheBudget, SourcesPastTheBudgetAreRefusedOrCut) {
  httptest::CScratch scratch;
  const fs::path tmp = scratch.UseAsTmp();
  httptest::CTestServer server;

  struct Case {
    std::string name, ini;
    int64_t announced;
    bool answered;  // taken, then cut at its first write
  } cases[] = {
      {"a length past any disk here (1 PiB), default budget", "", int64_t{1} << 50, false},
      {"a length past the quota", "[engine]\nquota=4K\n", 100000, false},
      {"free space below the reserve", "[engine]\nquota=1G\nreserve=1024T\n", 3 << 20, true},
  };
  uint32_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch.WriteSettings(c.ini);
    const std::string path = "/source" + std::to_string(++id);
    auto feed = server.Fed(path, c.announced);
    CInstance instance(Host(), id, server.Url(path));
    ASSERT_EQ(instance.StartResult(), 0);
    ASSERT_TRUE(httptest::WaitUntil([&] { return server.Hits(path) == 1; }));
    feed->Send(httptest::PositionBytes(64 * 1024));
    EXPECT_TRUE(Host().WaitForText(id, "The cache cannot hold"));
    EXPECT_TRUE(Host().WaitForEvent(id, zentcore::kEventStartResult, c.answered ? 1 : 0));

    const httptest::Fetched played = httptest::Fetch(instance.PlayUrl());
    if (c.answered) {
      EXPECT_NE(played.error, "") << "a player is cut, not left waiting";
    } else {
      EXPECT_EQ(played.status, 502);
    }
    // The stream's folder holds a cache with nothing in it, and nothing
    // set aside for it either.
    const std::vector<fs::path> folders(fs::directory_iterator(tmp), {});
    ASSERT_EQ(folders.size(), 1u);
    struct stat cache {};
    ASSERT_EQ(::stat((folders[0] / "cache").c_str(), &cache), 0);
    EXPECT_EQ(cache.st_size, 0);
    EXPECT_EQ(cache.st_blocks, 0);
    uint64_t kept = 1;
    instance->GetVodDownloaded(&kept);
    EXPECT_EQ(kept, 0u);
    feed->End();
  }
}

}  // namespace
