// What a source may reach and what it may cost: only local files inside
// the media folders of the settings file play, whatever a URL does to reach
// one outside them; nothing of the disk is reserved on trust, a source
// longer than the stream's quota is refused before any byte is kept, and
// writing stops where the file system's free space reaches the reserve;
// the live windows of all streams stay within the memory budget, and a
// stream serves only so many players at once.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/engines/p2pcore/EngineClient.h"
#include "tests/engines/p2pcore/TestServer.h"

namespace {

namespace fs = std::filesystem;
using httptest::CInstance;
using httptest::CTestHost;

CTestHost& Host() {
  static CTestHost* host = new CTestHost;
  return *host;
}

TEST(HttpEngineMediaFiles, OnlyFilesInsideTheMediaFoldersPlay) {
  httptest::CScratch scratch;
  const fs::path media = scratch.Path() / "media", outside = scratch.Path() / "outside";
  fs::create_directories(media);
  fs::create_directories(outside);
  fs::create_directories(scratch.Path() / "media2");
  const std::string movie = httptest::PositionBytes(100000), secret = "the secret of another user";
  std::ofstream(media / "movie.ts") << movie;
  std::ofstream(outside / "secret") << secret;
  std::ofstream(scratch.Path() / "media2" / "secret") << secret;
  fs::create_symlink("movie.ts", media / "inner-link");
  fs::create_symlink("../outside/secret", media / "escape");
  fs::create_symlink("../outside", media / "out-folder");
  ASSERT_EQ(::mkfifo((media / "fifo").c_str(), 0600), 0);
  // The list's separator, and an entry that does not exist, on the way.
  const std::string withMedia = "[engine]\nmedia=/nonexistent:" + media.string() + "\n";
  const std::string m = "file://" + media.string();

  struct Case {
    std::string url;
    bool media;  // the setting names the media folder
    bool plays;
  } cases[] = {
      {m + "/movie.ts", true, true},
      {"file://localhost" + media.string() + "/movie.ts", true, true},
      {m + "/inner-link", true, true},  // a link that stays inside
      {m + "/movie.ts", false, false},  // no setting: no local files at all
      {"file://" + outside.string() + "/secret", true, false},
      {m + "/escape", true, false},
      {m + "/out-folder/secret", true, false},
      {m + "/../outside/secret", true, false},
      {m + "/%2e%2e/outside/secret", true, false},
      {m + "/%2E%2E%2Foutside%2Fsecret", true, false},
      {m + "2/secret", true, false},  // inside by whole names only
      {m, true, false},               // a folder
      {m + "/fifo", true, false},     // not a regular file, and no hang
      {m + "/missing.ts", true, false},
      {"file://elsewhere" + media.string() + "/movie.ts", true, false},
  };
  uint32_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + (c.media ? "" : " (no media setting)"));
    scratch.WriteSettings(c.media ? withMedia : "");
    CInstance instance(Host(), ++id, c.url);
    ASSERT_EQ(instance.StartResult(), 0);
    EXPECT_TRUE(Host().WaitForEvent(id, zentcore::kEventStartResult, c.plays ? 1 : 0));
    const httptest::Fetched played = httptest::Fetch(instance.PlayUrl());
    if (c.plays) {
      EXPECT_EQ(played.status, 200);
      EXPECT_TRUE(played.body == movie) << played.body.size() << " bytes";
    } else {
      EXPECT_TRUE(Host().WaitForText(id, "is not a file of the media folders"));
      EXPECT_EQ(played.status, 502);
      EXPECT_EQ(played.body.find(secret), std::string::npos);
    }
  }

  // The URL calls take no local file, not even one of the media folders.
  scratch.WriteSettings(withMedia);
  char answer[64];
  uint32_t size = sizeof answer;
  EXPECT_LT(httptest::Engine().getUrlInfo((m + "/movie.ts").c_str(), answer, &size), 0);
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
  uint32_t id = 100;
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

    if (c.answered) {
      // The file system is full: the whole file and any range hear so in a
      // status line, never a bare close, nor a wait.
      for (const char* range : {"", "0-", "1000-1999", "70000-"}) {
        SCOPED_TRACE(range);
        const httptest::Fetched played = httptest::Fetch(instance.PlayUrl(), range);
        EXPECT_EQ(played.error, "");
        EXPECT_EQ(played.status, 500);
        EXPECT_NE(played.body.find("The cache cannot hold"), std::string::npos) << played.body;
      }
    } else {
      EXPECT_EQ(httptest::Fetch(instance.PlayUrl()).status, 502);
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

TEST(HttpEngineMemoryBudget, StartsPastTheBudgetFailAndItsShareComesBack) {
  httptest::CScratch scratch;
  scratch.WriteSettings("[engine]\nmemory=8M\n");
  httptest::CTestServer server;
  auto live = server.Fed("/live");
  auto vod = server.Fed("/vod", 1000);
  const zentcore::PropertyMap window{{"memorysize", std::to_string(4 << 20)}};
  CInstance first(Host(), 201, server.Url("/live"), window);
  CInstance second(Host(), 202, server.Url("/vod"), window);
  ASSERT_EQ(first.StartResult(), 0);
  ASSERT_EQ(second.StartResult(), 0);
  {
    CInstance third(Host(), 203, server.Url("/live"), window);
    EXPECT_LT(third.StartResult(), 0) << "8 MiB hold two windows of 4 MiB";
  }
  // A source with a length needs no window: its share is free again once
  // it answers, and so is a stopped stream's.
  ASSERT_TRUE(httptest::WaitUntil([&] { return server.Hits("/vod") == 1; }));
  vod->Send(std::string(10, 'v'));
  ASSERT_TRUE(Host().WaitForEvent(202, zentcore::kEventStartResult, 1));
  CInstance fourth(Host(), 204, server.Url("/live"), window);
  EXPECT_EQ(fourth.StartResult(), 0);
  first.End();
  CInstance fifth(Host(), 205, server.Url("/live"), window);
  EXPECT_EQ(fifth.StartResult(), 0);
  live->End();
  vod->End();
}

TEST(HttpEnginePlayers, PlayersPastTheCapAreTurnedAway) {
  httptest::CTestServer server;
  const std::string movie = httptest::PositionBytes(4 << 20);
  server.Serve("/movie.ts", movie);
  CInstance instance(Host(), 301, server.Url("/movie.ts"), {{"http_max_players", "2"}});
  ASSERT_EQ(instance.StartResult(), 0);
  // Two players that ask and never read hold their places.
  std::vector<int> idle;
  for (int i = 0; i < 2; ++i) {
    const int fd = httptest::ConnectLoopback(instance.PlayPort(), 4096);
    ASSERT_GE(fd, 0);
    const std::string request = "GET " + instance.PlayPath() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    idle.push_back(fd);
  }
  ASSERT_TRUE(httptest::WaitUntil([&] {
    uint32_t players = 0;
    instance->GetConnectedPeers(&players);
    return players == 2;
  }));
  EXPECT_EQ(httptest::Fetch(instance.PlayUrl()).status, 503);
  ::close(idle.back());
  idle.pop_back();
  ASSERT_TRUE(httptest::WaitUntil([&] {
    uint32_t players = 0;
    instance->GetConnectedPeers(&players);
    return players == 1;
  }));
  EXPECT_TRUE(httptest::Fetch(instance.PlayUrl()).body == movie);
  for (int fd : idle) ::close(fd);
}

}  // namespace
