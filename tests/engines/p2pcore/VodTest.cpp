// A source with a length: cached to a private file and served byte for byte
// through the play URL (whole and in ranges, also before the bytes are
// there, under a media type and validators players can use) and through the
// VOD file source; its figures and events.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/engines/p2pcore/EngineClient.h"
#include "tests/engines/p2pcore/TestServer.h"

namespace {

using httptest::CInstance;
using httptest::CTestHost;
using httptest::Fetch;

CTestHost& Host() {
  static CTestHost* host = new CTestHost;
  return *host;
}

constexpr size_t kSize = (3u << 20) + 123;  // more than one piece of the server, not a round number

class HttpEngineVod : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new httptest::CTestServer;
    data_ = new std::string(httptest::PositionBytes(kSize));
    server_->Serve("/movie.mp4", *data_, "video/mp4");
  }
  static void TearDownTestSuite() {
    delete server_;
    delete data_;
  }
  static httptest::CTestServer* server_;
  static std::string* data_;
};
httptest::CTestServer* HttpEngineVod::server_;
std::string* HttpEngineVod::data_;

// Waits until the whole file is cached.
bool Downloaded(CInstance& instance, uint64_t size) {
  return httptest::WaitUntil([&] {
    uint64_t have = 0;
    instance->GetVodDownloaded(&have);
    return have == size;
  });
}

TEST_F(HttpEngineVod, PlayUrlServesTheFileWholeAndInRanges) {
  CInstance instance(Host(), 1, server_->Url("/movie.mp4"));
  ASSERT_EQ(instance.StartResult(), 0);
  const std::string url = instance.PlayUrl();
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;

  const std::string size = std::to_string(kSize);
  struct Case {
    std::string range;
    long status;
    size_t from, count;
    std::string contentRange;
  } cases[] = {
      {"", 200, 0, kSize, ""},
      {"0-0", 206, 0, 1, "bytes 0-0/" + size},
      {"1000-1999", 206, 1000, 1000, "bytes 1000-1999/" + size},
      {"3145000-", 206, 3145000, kSize - 3145000, "bytes 3145000-" + std::to_string(kSize - 1) + "/" + size},
      {"-10", 206, kSize - 10, 10, "bytes " + std::to_string(kSize - 10) + "-" + std::to_string(kSize - 1) + "/" + size},
      {"5-" + std::to_string(kSize * 2), 206, 5, kSize - 5, "bytes 5-" + std::to_string(kSize - 1) + "/" + size},
      {size + "-", 416, 0, 0, "bytes */" + size},
      {"9-2", 200, 0, kSize, ""},       // not a range: the whole file
      {"0-1,5-6", 200, 0, kSize, ""},   // several ranges: the whole file
      // Positions past what 64 bits hold are still past the end.
      {"5-99999999999999999999", 206, 5, kSize - 5, "bytes 5-" + std::to_string(kSize - 1) + "/" + size},
      {"-99999999999999999999", 206, 0, kSize, "bytes 0-" + std::to_string(kSize - 1) + "/" + size},
      {"99999999999999999999-", 416, 0, 0, "bytes */" + size},
  };
  for (const Case& c : cases) {
    const httptest::Fetched got = Fetch(url, c.range);
    EXPECT_EQ(got.status, c.status) << c.range;
    EXPECT_EQ(got.contentRange, c.contentRange) << c.range;
    if (c.status == 416) continue;
    EXPECT_TRUE(got.error.empty()) << c.range << ": " << got.error;
    EXPECT_TRUE(got.body == data_->substr(c.from, c.count)) << c.range << ": " << got.body.size() << " bytes";
  }

  const httptest::Fetched head = Fetch(url, "", true);
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(Fetch(url + "/other").status, 404);

  ASSERT_TRUE(Downloaded(instance, kSize));
  uint64_t fileSize = 0, totalDown = 0, totalUp = 0;
  double share = 0;
  uint8_t live = 1;
  uint32_t peers = 9;
  instance->GetVodFileSize(&fileSize);
  instance->GetTotalDown(&totalDown);
  instance->GetTotalUp(&totalUp);
  instance->GetVodDownPercent(&share);
  instance->IsLive(&live);
  instance->GetConnectedPeers(&peers);
  EXPECT_EQ(fileSize, kSize);
  EXPECT_EQ(totalDown, kSize);
  EXPECT_GE(totalUp, 2 * kSize);  // two whole copies and the ranges went up
  EXPECT_EQ(share, 1.0);
  EXPECT_EQ(live, 0);
  EXPECT_TRUE(httptest::WaitUntil([&] {
    instance->GetConnectedPeers(&peers);
    return peers == 0;
  }));
}

TEST_F(HttpEngineVod, TheTypeNamesTheMediaWhereTheOriginDoesNot) {
  struct Case {
    std::string originType, path, played;
  } cases[] = {
      {"video/mp4", "/a.ts", "video/mp4"},  // the origin's media type stands
      {"audio/mpeg; charset=binary", "/a.bin", "audio/mpeg; charset=binary"},
      {"text/vnd.trolltech.linguist", "/b.ts", "video/mp2t"},  // Debian's label for .ts
      {"application/octet-stream", "/c.MKV", "video/x-matroska"},
      {"text/html", "/d.m4a?session=1", "audio/mp4"},
      {"application/octet-stream", "/e.webm#t=5", "video/webm"},
      {"application/octet-stream", "/f.bin", "application/octet-stream"},
      {"text/plain", "/g", "text/plain"},
  };
  httptest::CTestServer origin;
  for (const Case& c : cases) origin.Serve(c.path.substr(0, c.path.find_first_of("?#")), "bytes", c.originType);
  uint32_t id = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    CInstance instance(Host(), ++id, origin.Url(c.path));
    ASSERT_EQ(instance.StartResult(), 0);
    const httptest::Fetched got = Fetch(instance.PlayUrl());
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.contentType, c.played);
  }
}

TEST_F(HttpEngineVod, ValidatorsPassThroughAndIfRangeThatDoesNotMatchGetsTheWholeFile) {
  const std::string date = "Tue, 15 Nov 1994 08:12:31 GMT";
  httptest::CTestServer origin;
  origin.Serve("/tagged.ts", *data_, "video/mp2t", {{"ETag", "\"v1\""}, {"Last-Modified", date}});
  origin.Serve("/weak.ts", *data_, "video/mp2t", {{"ETag", "W/\"w1\""}});
  origin.Serve("/plain.ts", *data_, "video/mp2t");
  const std::string part = data_->substr(1000, 1000);
  uint32_t id = 50;
  for (const std::string path : {"/tagged.ts", "/weak.ts", "/plain.ts"}) {
    SCOPED_TRACE(path);
    CInstance instance(Host(), ++id, origin.Url(path));
    ASSERT_EQ(instance.StartResult(), 0);
    const httptest::Fetched first = Fetch(instance.PlayUrl(), "", true);
    ASSERT_EQ(first.status, 200);
    // A tag that may stand for a range is strong: the origin's when it is.
    ASSERT_EQ(first.etag.rfind('"', 0), 0u) << first.etag;
    if (path == "/tagged.ts") {
      EXPECT_EQ(first.etag, "\"v1\"");
    }
    EXPECT_EQ(first.lastModified, path == "/tagged.ts" ? date : "");
    EXPECT_EQ(Fetch(instance.PlayUrl(), "", true).etag, first.etag);  // the same file, the same tag
    struct Case {
      std::string ifRange;
      long status;
    } cases[] = {
        {"", 206},
        {"If-Range: " + first.etag, 206},
        {"If-Range: \"nope\"", 200},
        {"If-Range: W/" + first.etag, 200},  // a weak tag never matches
        {"If-Range: " + date, path == "/tagged.ts" ? 206L : 200L},
        {"If-Range: Wed, 16 Nov 1994 08:12:31 GMT", 200},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.ifRange);
      std::vector<std::string> headers;
      if (!c.ifRange.empty()) headers.push_back(c.ifRange);
      const httptest::Fetched got = Fetch(instance.PlayUrl(), "1000-1999", false, headers);
      EXPECT_EQ(got.status, c.status);
      EXPECT_TRUE(got.body == (c.status == 206 ? part : *data_)) << got.body.size() << " bytes";
      EXPECT_EQ(got.contentRange, c.status == 206 ? "bytes 1000-1999/" + std::to_string(kSize) : "");
    }
  }
}

TEST_F(HttpEngineVod, EventsFiguresAndThePrivateFolder) {
  const std::filesystem::path tmp = std::filesystem::temp_directory_path() / ("zent-http-vod-" + std::to_string(::getpid()));
  std::filesystem::create_directories(tmp);
  const char* saved = std::getenv("TMPDIR");
  const std::string before = saved ? saved : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  {
    CInstance instance(Host(), 2, server_->Url("/movie.mp4"), {{"vod_filebitrate", "800000"}, {"channeid", "42"}});
    ASSERT_EQ(instance.StartResult(), 0);
    saved ? ::setenv("TMPDIR", before.c_str(), 1) : ::unsetenv("TMPDIR");

    // One private folder of the owner's alone, named for its process, with
    // the cache in it.
    std::vector<std::filesystem::path> folders(std::filesystem::directory_iterator(tmp), {});
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].filename().string().rfind("zentstream-http-" + std::to_string(::getpid()) + "-", 0), 0u)
        << folders[0];
    struct stat info {};
    ASSERT_EQ(::stat(folders[0].c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_TRUE(Downloaded(instance, kSize));
    EXPECT_EQ(std::filesystem::file_size(folders[0] / "cache"), kSize);

    uint32_t bitrate = 0;
    uint64_t channel = 0;
    instance->GetVodFileBitrate(&bitrate);
    instance->GetChannelID(&channel);
    EXPECT_EQ(bitrate, 800000u);
    EXPECT_EQ(channel, 42u);

    // Track, answer, start result, then the first two seconds at 100 kB/s
    // fill in tenths.
    ASSERT_TRUE(Host().WaitForEvent(2, zentcore::kEventPhase, 9));
    ASSERT_TRUE(Host().WaitFor(2, [](const std::vector<CTestHost::Event>& events) {
      return !events.empty() && events.back().code == zentcore::kEventPhase && events.back().arg2 == 100;
    }));
    const auto events = Host().Events(2);
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events[0].code, zentcore::kEventPhase);
    EXPECT_EQ(events[0].arg1, 4u);
    EXPECT_EQ(events[1].arg1, 5u);
    EXPECT_EQ(events[2].code, zentcore::kEventStartResult);
    EXPECT_EQ(events[2].arg1, 1u);
    int last = -1;
    for (size_t i = 3; i < events.size(); ++i) {
      EXPECT_EQ(events[i].code, zentcore::kEventPhase);
      EXPECT_EQ(events[i].arg1, 9u);
      EXPECT_GT(static_cast<int>(events[i].arg2), last);
      last = static_cast<int>(events[i].arg2);
    }
  }
  // Released: nothing of it is left.
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
  std::filesystem::remove_all(tmp);
}

TEST_F(HttpEngineVod, ChannelIdFromTheLocatorUnlessAPropertyGivesOne) {
  struct Case {
    zentcore::PropertyMap properties;
    std::string action;
    uint64_t channel;
  } cases[] = {
      {{}, "type=vod&cid=77&hash=ab", 77},
      {{{"channeid", "5"}}, "type=vod&cid=77", 5},
      {{}, "type=vod&xcid=77", 0},
      {{}, "", 0},
  };
  uint32_t id = 100;
  for (const Case& c : cases) {
    CInstance instance(Host(), ++id, server_->Url("/movie.mp4"), c.properties, "", c.action);
    uint64_t channel = 99;
    instance->GetChannelID(&channel);
    EXPECT_EQ(channel, c.channel) << c.action;
  }
}

// A player asks for a range the download has not reached: it waits for it,
// and so does a VOD file reader; both get the bytes once they come.
TEST_F(HttpEngineVod, RangesAndReadersWaitForBytesStillToCome) {
  constexpr size_t kFedSize = 1u << 20;
  const std::string data = httptest::PositionBytes(kFedSize);
  auto feed = server_->Fed("/slow.bin", kFedSize);
  CInstance instance(Host(), 3, server_->Url("/slow.bin"));
  ASSERT_EQ(instance.StartResult(), 0);
  ASSERT_TRUE(httptest::WaitUntil([&] { return server_->Hits("/slow.bin") == 1; }));
  feed->Send(data.substr(0, 1000));
  ASSERT_TRUE(httptest::WaitUntil([&] {
    uint64_t size = 0;
    instance->GetVodFileSize(&size);
    return size == kFedSize;
  }));

  zentcore::IVodFileSource* source = nullptr;
  ASSERT_EQ(instance->GetVodFileSource(&source), 0);
  zentcore::IVodFileReader* reader = source->OpenReader(0, 0, 0);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->GetSize(), kFedSize);
  std::string head(1000, '\0');
  ASSERT_TRUE(httptest::WaitUntil([&] { return reader->Read(0, 0, head.data(), 1000) == 1000; }));
  EXPECT_EQ(head, data.substr(0, 1000));
  char tail[16];
  EXPECT_EQ(reader->Read(kFedSize - 16, 0, tail, 16), 0);  // not there yet

  httptest::Fetched ranged;
  std::thread player([&] { ranged = Fetch(instance.PlayUrl(), "900000-900099"); });
  ASSERT_TRUE(httptest::WaitUntil([&] {
    uint32_t peers = 0;
    instance->GetConnectedPeers(&peers);
    return peers == 1;
  }));
  feed->Send(data.substr(1000));
  feed->End();
  player.join();
  EXPECT_EQ(ranged.status, 206);
  EXPECT_TRUE(ranged.body == data.substr(900000, 100));

  // The whole file through the reader, in the updater's block size.
  std::string copy;
  std::vector<char> block(36864);
  while (copy.size() < kFedSize) {
    const int32_t got = reader->Read(static_cast<uint32_t>(copy.size()), 0, block.data(), block.size());
    ASSERT_GE(got, 0);
    copy.append(block.data(), got);
  }
  EXPECT_TRUE(copy == data);
  EXPECT_EQ(reader->Read(kFedSize, 0, tail, 16), -1);  // past the end
}

// Players that leave in the middle of the body (a seek, a closed player):
// the process goes on, and so does the stream for the next player.
TEST_F(HttpEngineVod, PlayersThatLeaveMidBodyLeaveTheProcessRunning) {
  CInstance instance(Host(), 4, server_->Url("/movie.mp4"));
  ASSERT_TRUE(Downloaded(instance, kSize));
  const uint16_t port = instance.PlayPort();
  const std::string request = "GET " + instance.PlayPath() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int i = 0; i < 1000; ++i) {
    const int fd = httptest::ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    char some[4096];
    ASSERT_GT(::recv(fd, some, sizeof some, 0), 0);
    const linger reset{1, 0};  // closed with a reset, as a player that is killed
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
  }
  EXPECT_TRUE(Fetch(instance.PlayUrl()).body == *data_);
}

// Timeouts come from callers: one too long for the clock's arithmetic means
// "wait long", not "never connected".
TEST_F(HttpEngineVod, HugeTimeoutPropertiesStillPlay) {
  for (const char* name : {"http_stall_timeout_ms", "http_connect_timeout_ms"}) {
    CInstance instance(Host(), 5, server_->Url("/movie.mp4"), {{name, "9223372036854775807"}});
    ASSERT_EQ(instance.StartResult(), 0);
    const httptest::Fetched got = Fetch(instance.PlayUrl());
    EXPECT_EQ(got.status, 200) << name;
    EXPECT_TRUE(got.body == *data_) << name;
  }
}

}  // namespace
