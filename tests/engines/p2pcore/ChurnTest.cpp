// Streams that start and stop beside others leave the others' players
// alone: players read checked ranges of streams that nobody stops while
// streams around them are replaced, on the same shared loops.
//
// $ZENT_CHURN_SECONDS (default 12) and $ZENT_CHURN_PERIOD_MS (default 200,
// one replacement per period) set the run; $ZENT_CHURN_STREAMS (default 50)
// and $ZENT_CHURN_PLAYERS (default 8) its size.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/engines/p2pcore/EngineClient.h"
#include "platform/Mutex.h"
#include "tests/engines/p2pcore/TestServer.h"

namespace {

using httptest::CInstance;

uint64_t FromEnvironment(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  const unsigned long long value = std::strtoull(text, nullptr, 10);
  return value > 0 ? value : fallback;
}

// One range read as a player makes it: its own connection, closed after
// the reply. The status, the Content-Length and the body received.
struct RangeRead {
  int status = 0;
  long long length = -1;
  std::string body;
};

RangeRead ReadRange(uint16_t port, const std::string& path, uint64_t first, uint64_t last) {
  RangeRead read;
  // A small window, read a piece at a time: the reply is under way for a
  // while, as a player's is, when a stop comes.
  const int fd = httptest::ConnectLoopback(port, 16 * 1024);
  if (fd < 0) return read;
  timeval wait{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nRange: bytes=" + std::to_string(first) + "-" + std::to_string(last) +
                              "\r\nConnection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return read;
  }
  std::string got;
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    got.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  const size_t head = got.find("\r\n\r\n");
  if (head == std::string::npos || got.compare(0, 9, "HTTP/1.1 ") != 0) return read;
  read.status = std::atoi(got.c_str() + 9);
  const size_t length = got.find("Content-Length: ");
  if (length != std::string::npos && length < head) read.length = std::atoll(got.c_str() + length + 16);
  read.body = got.substr(head + 4);
  return read;
}

// A place for one stream; `generation` counts the replacements, so a read
// that a replacement of its own stream crossed is not held against it.
struct Slot {
  platform::CMutex mutex;
  std::unique_ptr<CInstance> stream GUARDED_BY(mutex);
  uint16_t port GUARDED_BY(mutex) = 0;
  std::string path GUARDED_BY(mutex);
  std::atomic<uint64_t> generation{0};
};

TEST(HttpEngineChurn, PlayersOfOtherStreamsReadWholeRangesWhileStreamsAreReplaced) {
  static httptest::CTestHost* host = new httptest::CTestHost;
  const auto seconds = std::chrono::seconds(FromEnvironment("ZENT_CHURN_SECONDS", 12));
  const auto period = std::chrono::milliseconds(FromEnvironment("ZENT_CHURN_PERIOD_MS", 200));
  const size_t streams = FromEnvironment("ZENT_CHURN_STREAMS", 50);
  const size_t players = FromEnvironment("ZENT_CHURN_PLAYERS", 8);
  constexpr size_t kMovie = 8u << 20;
  constexpr size_t kMostRange = 1u << 20;

  httptest::CScratch scratch;
  scratch.UseAsTmp();
  httptest::CTestServer origin;
  const std::string movie = httptest::PositionBytes(kMovie);
  origin.Serve("/movie.ts", movie);

  std::atomic<uint32_t> nextId{1};
  auto start = [&](Slot& slot) {
    auto stream = std::make_unique<CInstance>(*host, nextId++, origin.Url("/movie.ts"));
    ASSERT_EQ(stream->StartResult(), 0);
    const uint16_t port = stream->PlayPort();
    const std::string path = stream->PlayPath();
    std::unique_ptr<CInstance> old;
    {
      platform::CMutexLock lock(slot.mutex);
      ++slot.generation;
      old = std::move(slot.stream);
      slot.stream = std::move(stream);
      slot.port = port;
      slot.path = path;
    }
    old.reset();  // stopped once no player can pick it
    ++slot.generation;
  };
  std::vector<Slot> slots(streams);
  for (auto& slot : slots) start(slot);
  for (auto& slot : slots) {
    ASSERT_TRUE(httptest::WaitUntil([&] {
      uint64_t have = 0;
      platform::CMutexLock lock(slot.mutex);
      (*slot.stream)->GetVodDownloaded(&have);
      return have == kMovie;
    }));
  }

  std::atomic<bool> done{false};
  std::atomic<uint64_t> reads{0}, crossed{0}, bad{0};
  platform::CMutex reportMutex;
  std::vector<std::string> reports;
  std::vector<std::thread> threads;
  for (size_t p = 0; p < players; ++p) {
    threads.emplace_back([&, p] {
      std::mt19937_64 random(p + 1);
      while (!done) {
        Slot& slot = slots[random() % slots.size()];
        uint16_t port = 0;
        std::string path;
        const uint64_t before = slot.generation;
        {
          platform::CMutexLock lock(slot.mutex);
          port = slot.port;
          path = slot.path;
        }
        const uint64_t first = random() % kMovie;
        const uint64_t last = std::min<uint64_t>(kMovie - 1, first + random() % kMostRange);
        const RangeRead read = ReadRange(port, path, first, last);
        if (before % 2 != 0 || slot.generation != before) {
          ++crossed;
          continue;
        }
        ++reads;
        const uint64_t want = last - first + 1;
        if (read.status == 206 && read.length == static_cast<long long>(want) &&
            read.body == movie.substr(first, want))
          continue;
        ++bad;
        platform::CMutexLock lock(reportMutex);
        if (reports.size() < 10)
          reports.push_back("status " + std::to_string(read.status) + ", length " + std::to_string(read.length) +
                            ", body " + std::to_string(read.body.size()) + " of " + std::to_string(want) +
                            " bytes at " + std::to_string(first) +
                            (read.body.size() == want ? " (wrong bytes)" : ""));
      }
    });
  }

  std::mt19937_64 random(1234);
  const auto end = std::chrono::steady_clock::now() + seconds;
  uint64_t replaced = 0;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(period);
    start(slots[random() % slots.size()]);
    ++replaced;
  }
  done = true;
  for (auto& thread : threads) thread.join();
  for (auto& slot : slots) {
    platform::CMutexLock lock(slot.mutex);
    slot.stream.reset();
  }

  std::string shown;
  for (const auto& report : reports) shown += "\n  " + report;
  EXPECT_EQ(bad.load(), 0u) << bad << " bad of " << reads << " reads (" << crossed << " crossed by their own stop, "
                            << replaced << " replacements):" << shown;
  EXPECT_GT(reads.load(), 0u);
  std::printf("%llu reads, %llu bad, %llu crossed, %llu replacements\n", (unsigned long long)reads.load(),
              (unsigned long long)bad.load(), (unsigned long long)crossed.load(), (unsigned long long)replaced);
}

}  // namespace
