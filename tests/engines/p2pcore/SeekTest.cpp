// Seeks past what a slow origin has sent so far: the download asks the
// origin for the player's place at once when the origin takes ranges (and
// stays in order when it does not), a range cut short is tried again from
// where it got, the cache stays within its quota
// whatever the seeks, and a file that changed on the origin fails the
// stream instead of being joined from two versions. Bytes exact throughout.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "tests/engines/p2pcore/EngineClient.h"
#include "tests/engines/p2pcore/TestServer.h"

namespace {

namespace fs = std::filesystem;
using httptest::CInstance;
using httptest::CTestHost;
using httptest::Fetch;

CTestHost& Host() {
  static CTestHost* host = new CTestHost;
  return *host;
}

// Whole pages (the quota case counts blocks on disk), not a round number of
// the writer's buffers.
constexpr size_t kSize = (4u << 20) + 3 * 4096;
constexpr uint64_t kSlow = 1u << 20;  // the origin's pace: the file takes 4 s in order
const uint64_t kSeek = kSize * 3 / 4 + 5;

const std::string& Data() {
  static const std::string* data = new std::string(httptest::PositionBytes(kSize));
  return *data;
}

std::string Range(uint64_t first, uint64_t count) {
  return std::to_string(first) + "-" + std::to_string(first + count - 1);
}

bool KnowsSize(CInstance& instance) {
  return httptest::WaitUntil([&] {
    uint64_t size = 0;
    instance->GetVodFileSize(&size);
    return size == kSize;
  });
}

bool Downloaded(CInstance& instance) {
  return httptest::WaitUntil([&] {
    uint64_t have = 0;
    instance->GetVodDownloaded(&have);
    return have == kSize;
  });
}

// What a reader gets at `at`, once the bytes are there.
std::string ReadAt(zentcore::IVodFileReader* reader, uint64_t at, size_t size) {
  std::string out(size, '\0');
  int32_t got = 0;
  httptest::WaitUntil([&] {
    got = reader->Read(static_cast<uint32_t>(at), static_cast<uint32_t>(at >> 32), out.data(),
                       static_cast<uint32_t>(size));
    return got != 0;
  });
  out.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return out;
}

TEST(HttpEngineSeek, APlaceFarPastTheCacheIsAskedOfTheOriginAtOnce) {
  for (const bool reader : {false, true}) {
    SCOPED_TRACE(reader ? "a VOD file reader" : "a player");
    httptest::CTestServer origin;
    auto file = origin.Paced("/movie.mp4", Data(), {kSlow});
    CInstance instance(Host(), reader ? 2 : 1, origin.Url("/movie.mp4"));
    ASSERT_EQ(instance.StartResult(), 0);
    ASSERT_TRUE(KnowsSize(instance));
    if (reader) {
      zentcore::IVodFileSource* source = nullptr;
      ASSERT_EQ(instance->GetVodFileSource(&source), 0);
      zentcore::IVodFileReader* r = source->OpenReader(0, 0, 0);
      ASSERT_NE(r, nullptr);
      const std::string got = ReadAt(r, kSeek, 4096);
      EXPECT_TRUE(got == Data().substr(kSeek, got.size())) << got.size();
      EXPECT_FALSE(got.empty());
    } else {
      const httptest::Fetched got = Fetch(instance.PlayUrl(), Range(kSeek, 100000));
      EXPECT_EQ(got.status, 206);
      EXPECT_TRUE(got.body == Data().substr(kSeek, 100000)) << got.body.size() << " " << got.error;
      // The player's buffer fills again from the seek: "Buffer 100%" for
      // the start and once more for it.
      EXPECT_TRUE(httptest::WaitUntil([&] {
        int full = 0;
        for (const auto& e : Host().Events(1)) full += e.code == zentcore::kEventPhase && e.arg1 == 9 && e.arg2 == 100;
        return full >= 2;
      }));
    }
    // The origin was asked for the place itself, under the first answer's
    // tag, not for the bytes before it.
    const auto asked = file->Requests();
    ASSERT_GE(asked.size(), 2u);
    EXPECT_EQ(asked[0].range, "");
    EXPECT_EQ(asked[1].range, "bytes=" + std::to_string(kSeek) + "-");
    for (const auto& request : asked) {
      if (!request.range.empty()) {
        EXPECT_EQ(request.ifRange, "\"v1\"") << request.range;
      }
    }

    // The hole left behind is filled too: the whole file, exact.
    const httptest::Fetched whole = Fetch(instance.PlayUrl());
    EXPECT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.body == Data()) << whole.body.size() << " " << whole.error;
    EXPECT_TRUE(Downloaded(instance));
  }
}

TEST(HttpEngineSeek, ARangeCutShortIsTriedAgainFromWhereItGot) {
  constexpr uint64_t kCut = 64 * 1024;
  httptest::CTestServer origin;
  httptest::PacedOptions options{kSlow};
  options.cutRequest = 1;  // the seek's
  options.cutAfter = kCut;
  auto file = origin.Paced("/movie.mp4", Data(), options);
  CInstance instance(Host(), 5, origin.Url("/movie.mp4"), {{"http_retry_first_ms", "20"}});
  ASSERT_EQ(instance.StartResult(), 0);
  ASSERT_TRUE(KnowsSize(instance));
  const httptest::Fetched got = Fetch(instance.PlayUrl(), Range(kSeek, 2 * kCut));
  EXPECT_EQ(got.status, 206);
  EXPECT_TRUE(got.body == Data().substr(kSeek, 2 * kCut)) << got.body.size() << " " << got.error;
  EXPECT_TRUE(Host().WaitForText(5, "trying again"));
  const auto asked = file->Requests();
  ASSERT_GE(asked.size(), 3u);
  EXPECT_EQ(asked[1].range, "bytes=" + std::to_string(kSeek) + "-");
  EXPECT_EQ(asked[2].range, "bytes=" + std::to_string(kSeek + kCut) + "-");
  EXPECT_EQ(asked[2].ifRange, "\"v1\"");
  const httptest::Fetched whole = Fetch(instance.PlayUrl());
  EXPECT_TRUE(whole.body == Data()) << whole.body.size() << " " << whole.error;
}

TEST(HttpEngineSeek, OriginsWithoutRangesDownloadInOrder) {
  struct Case {
    const char* name;
    httptest::PacedOptions options;
    size_t requests;  // what the origin is asked, at most
  } cases[] = {
      {"no Accept-Ranges", {4 * kSlow, false}, 1},
      {"no validator to ask a range under", {4 * kSlow, true, true, true, ""}, 1},
      // The seek's range comes back whole; the hole before it is asked for
      // once more, as a resume the origin again answers whole.
      {"Accept-Ranges, but ranges answered whole", {4 * kSlow, true, false}, 3},
  };
  uint32_t id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httptest::CTestServer origin;
    auto file = origin.Paced("/movie.mp4", Data(), c.options);
    CInstance instance(Host(), ++id, origin.Url("/movie.mp4"));
    ASSERT_EQ(instance.StartResult(), 0);
    ASSERT_TRUE(KnowsSize(instance));
    const httptest::Fetched got = Fetch(instance.PlayUrl(), Range(kSeek, 100000));
    EXPECT_EQ(got.status, 206);
    EXPECT_TRUE(got.body == Data().substr(kSeek, 100000)) << got.body.size() << " " << got.error;
    const httptest::Fetched whole = Fetch(instance.PlayUrl());
    EXPECT_TRUE(whole.body == Data()) << whole.body.size() << " " << whole.error;
    EXPECT_TRUE(Downloaded(instance));
    const auto asked = file->Requests();
    EXPECT_LE(asked.size(), c.requests);
    EXPECT_EQ(asked[0].range, "");
  }
}

// The bytes the cache's files take on disk, in all of `folder`.
uint64_t DiskBytes(const fs::path& folder) {
  uint64_t bytes = 0;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) bytes += uint64_t(st.st_blocks) * 512;
  }
  return bytes;
}

TEST(HttpEngineSeek, TheQuotaHoldsWhateverTheSeeks) {
  httptest::CScratch scratch;
  const fs::path tmp = scratch.UseAsTmp();
  // Exactly the file: a byte counted twice, or one written outside it,
  // would be refused.
  scratch.WriteSettings("[engine]\nquota=" + std::to_string(kSize) + "\n");
  struct Case {
    const char* name;
    httptest::PacedOptions options;
  } cases[] = {
      {"ranges", {2 * kSlow}},
      // Each range comes whole: what is kept is written again.
      {"ranges answered whole", {4 * kSlow, true, false}},
  };
  uint32_t id = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httptest::CTestServer origin;
    auto file = origin.Paced("/movie.mp4", Data(), c.options);
    CInstance instance(Host(), ++id, origin.Url("/movie.mp4"));
    ASSERT_EQ(instance.StartResult(), 0);
    ASSERT_TRUE(KnowsSize(instance));

    std::atomic<bool> done{false};
    std::atomic<uint64_t> peak{0};
    std::thread sampler([&] {
      for (int i = 0; i < 3000 && !done; ++i) {
        peak = std::max<uint64_t>(peak, DiskBytes(tmp));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    // Players at places all over the file, some at once, some in holes the
    // others left, one overlapping a range another asked for.
    const uint64_t places[][2] = {{kSize / 10, 70000}, {kSize * 9 / 10, 70000}, {kSize / 2, 300000},
                                  {kSize / 2 + 200000, 300000}, {kSize * 3 / 10, 70000}, {kSize - 1000, 1000}};
    std::vector<std::thread> players;
    std::vector<httptest::Fetched> got(std::size(places));
    for (size_t i = 0; i < std::size(places); ++i) {
      players.emplace_back([&, i] { got[i] = Fetch(instance.PlayUrl(), Range(places[i][0], places[i][1])); });
      if (i % 2) std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    for (std::thread& player : players) player.join();
    for (size_t i = 0; i < std::size(places); ++i) {
      SCOPED_TRACE(places[i][0]);
      EXPECT_EQ(got[i].status, 206);
      EXPECT_TRUE(got[i].body == Data().substr(places[i][0], places[i][1]))
          << got[i].body.size() << " " << got[i].error;
    }
    const httptest::Fetched whole = Fetch(instance.PlayUrl());
    EXPECT_TRUE(whole.body == Data()) << whole.body.size() << " " << whole.error;
    EXPECT_TRUE(Downloaded(instance));
    done = true;
    sampler.join();
    peak = std::max<uint64_t>(peak, DiskBytes(tmp));
    EXPECT_LE(peak.load(), kSize);
    EXPECT_GT(file->Requests().size(), 2u);  // the download did move
    for (const auto& event : Host().Events(id)) EXPECT_EQ(event.text.find("cannot hold"), std::string::npos);
  }
}

TEST(HttpEngineSeek, AFileChangedOnTheOriginFailsTheStreamRatherThanMixing) {
  struct Case {
    const char* name;
    bool honorsIfRange;  // the changed file comes whole (200), or the range of it under its new tag (206)
  } cases[] = {{"If-Range honored", true}, {"If-Range ignored", false}};
  const std::string other = std::string(kSize, 'x');
  uint32_t id = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httptest::CTestServer origin;
    httptest::PacedOptions options{kSlow};
    options.honorsIfRange = c.honorsIfRange;
    auto file = origin.Paced("/movie.mp4", Data(), options);
    CInstance instance(Host(), ++id, origin.Url("/movie.mp4"));
    ASSERT_EQ(instance.StartResult(), 0);
    ASSERT_TRUE(httptest::WaitUntil([&] {
      uint64_t have = 0;
      instance->GetVodDownloaded(&have);
      return have >= 4096;
    }));
    file->Replace(other, "\"v2\"");
    const httptest::Fetched got = Fetch(instance.PlayUrl(), Range(kSeek, 100000));
    // Whatever came is the first version's; the rest never does.
    EXPECT_LT(got.body.size(), 100000u);
    EXPECT_TRUE(got.body == Data().substr(kSeek, got.body.size()));
    EXPECT_TRUE(Host().WaitForText(id, "changed while it played"));
    const auto asked = file->Requests();
    ASSERT_GE(asked.size(), 2u);
    EXPECT_EQ(asked[1].ifRange, "\"v1\"");
    // What was kept of the first version still plays as it was.
    const httptest::Fetched head = Fetch(instance.PlayUrl(), Range(0, 4096));
    EXPECT_TRUE(head.body == Data().substr(0, 4096)) << head.body.size();
  }
}

}  // namespace
