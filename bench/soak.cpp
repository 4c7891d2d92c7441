// The service under churn as players meet it: streams of a local origin
// polled every second by SOAP clients, a stream stopped and another started
// every period, and players reading random ranges of them, checked byte for
// byte. Prints the bad reads, the 99th percentile of getStreamState and the
// host's resident memory and descriptors over time, beside a baseline run of
// the same players and pollers without churn.
//
// bench_soak [--seconds N] [--long] [--period-ms N] [--streams N] [--players N]
//   [--origin URL]
// (--long: 20 minutes per run).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/ServiceHost.h"
#include "platform/Module.h"
#include "platform/Mutex.h"
#include "tests/engines/p2pcore/TestServer.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kMostRange = 1u << 20;

// How the players read and what the origin is like.
struct Options {
  size_t movie = 8u << 20;
  // 0: the origin sends as fast as it can; else bytes per second per download.
  uint64_t originRate = 0;
  // Several ranges per connection, as players keep theirs alive.
  bool keepAlive = false;
  int readTimeoutS = 20;
  // 0: a player reads as fast as it can (a pause of 500 us a piece); else
  // bytes per second, as a player that plays as it reads.
  uint64_t playerRate = 0;
  // One read in this many is left half-way, its connection closed, as a
  // player that seeks (0: none).
  int abandonEvery = 0;
  // With a slow origin: ranges anywhere in the file, so that a reply waits
  // for the download (false: only what half the rate has brought).
  bool anywhere = false;
  // A player keeps a stream's play URL this long before it asks again, so
  // that it may use one across its stream's replacement (0: always fresh).
  int urlEveryS = 0;
};
Options gOptions;

// A stream's place; `generation` is odd while it is being replaced, and a
// read that a replacement of its own stream crossed does not count.
struct Slot {
  platform::CMutex mutex;
  int id GUARDED_BY(mutex) = 0;
  uint16_t port GUARDED_BY(mutex) = 0;
  std::string path GUARDED_BY(mutex);
  Clock::time_point started GUARDED_BY(mutex);
  std::atomic<uint64_t> generation{0};
};

bool StartInto(bench::SoapClient& soap, const std::string& movie, Slot& slot) {
  const std::string started = soap.Call("<ns:startStream><pwd></pwd><pStreamInfo><strMovieURL>" + movie +
                                        "</strMovieURL></pStreamInfo></ns:startStream>");
  const int id = std::atoi(bench::SoapClient::Field(started, "nStreamID").c_str());
  if (id <= 0) return false;
  const std::string url = bench::SoapClient::Field(soap.Call("<ns:getStreamURL><pwd></pwd><nStreamID>" + std::to_string(id) +
                                                "</nStreamID></ns:getStreamURL>"), "szStreamUrl");
  const size_t colon = url.find(':', 7), slash = url.find('/', 7);
  if (colon == std::string::npos || slash == std::string::npos) return false;
  platform::CMutexLock lock(slot.mutex);
  slot.id = id;
  slot.port = static_cast<uint16_t>(std::atoi(url.c_str() + colon + 1));
  slot.path = url.substr(slash);
  slot.started = Clock::now();
  return true;
}

struct Figures {
  uint64_t reads = 0, bad = 0, crossed = 0, replaced = 0;
  double p99Ms = 0, maxMs = 0;
  std::vector<std::string> samples;
  std::vector<std::string> failures;  // the first few bad reads
  uint64_t crossedBad = 0;  // crossed reads cut by their own stream's stop
  std::vector<std::string> crossedFailures;
  uint64_t staleReads = 0, staleBad = 0;  // through a URL of a replaced stream
  std::vector<std::string> staleFailures;
};

// A player's connection to one stream: a range per request, several
// requests per connection when kept alive (a fresh connection after a
// failure or a close), read a piece at a time through a small window. A
// reply that stalls past the read time-out counts as bad.
class Player {
 public:
  ~Player() { Reset(); }
  // `last` UINT64_MAX: to the end ("bytes=N-").
  // `abandon`: the connection is closed once part of the body is in; true
  // (and `why` empty) when that part was right.
  bool Read(uint16_t port, const std::string& path, uint64_t first, uint64_t last, const std::string& movie,
            std::string* why, bool abandon = false) {
    if (port != port_ || path != path_) Reset();
    port_ = port;
    path_ = path;
    if (fd_ < 0) fd_ = bench::ConnectLoopback(port, gOptions.readTimeoutS, 16 * 1024);
    if (fd_ < 0) return Fail(why, "no connection");
    const bool toEnd = last == UINT64_MAX;
    if (toEnd) last = movie.size() - 1;
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nRange: bytes=" + std::to_string(first) + "-" +
                                (toEnd ? std::string() : std::to_string(last)) +
                                (gOptions.keepAlive ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n");
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      return Fail(why, "send failed");
    const uint64_t want = last - first + 1;
    std::string got = std::move(rest_);
    rest_.clear();
    char buffer[16 * 1024];
    size_t head = std::string::npos;
    bool closed = false, timedOut = false;
    while (head == std::string::npos || got.size() < head + 4 + want) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed = n == 0;
        timedOut = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        break;
      }
      got.append(buffer, static_cast<size_t>(n));
      if (head == std::string::npos) head = got.find("\r\n\r\n");
      if (abandon && head != std::string::npos && got.size() - head - 4 >= want / 2) {
        Reset();
        return true;
      }
      std::this_thread::sleep_for(gOptions.playerRate ? std::chrono::microseconds(static_cast<uint64_t>(n) * 1000000 /
                                                                                  gOptions.playerRate)
                                                      : std::chrono::microseconds(500));
    }
    if (head == std::string::npos) return Fail(why, timedOut ? "no head (timed out)" : "no head");
    const std::string status = got.substr(0, got.find("\r\n"));
    if (got.compare(0, 13, "HTTP/1.1 206 ") != 0) return Fail(why, status);
    const size_t body = got.size() - head - 4;
    if (body < want)
      return Fail(why, "206 then " + std::to_string(body) + " of " + std::to_string(want) + " bytes, " +
                           (timedOut ? "stalled" : closed ? "closed" : "failed") +
                           (got.find("Connection: close") < head ? " (Connection: close)" : ""));
    if (got.compare(head + 4, want, movie, first, want) != 0) return Fail(why, "wrong bytes");
    rest_ = got.substr(head + 4 + want);
    if (!gOptions.keepAlive) Reset();
    return true;
  }

 private:
  bool Fail(std::string* why, const std::string& what) {
    *why = what;
    Reset();
    return false;
  }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    rest_.clear();
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::string path_;
  std::string rest_;
};

// An origin that sends each download at `rate` bytes a second (a "bytes=N-"
// range from N), one thread per download: streams keep downloading while
// others are replaced.
class SlowOrigin {
 public:
  SlowOrigin(const std::string& movie, uint64_t rate) : movie_(movie), rate_(rate) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 256) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
      std::abort();
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
          if (done_) return;
          continue;
        }
        platform::CMutexLock lock(mutex_);
        workers_.emplace_back([this, fd] { Serve(fd); });
      }
    });
  }
  ~SlowOrigin() {
    done_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    accept_.join();
    ::close(listen_);
    platform::CMutexLock lock(mutex_);
    for (auto& worker : workers_) worker.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/movie.ts"; }

 private:
  void Serve(int fd) {
    timeval wait{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return (void)::close(fd);
      request.append(buffer, static_cast<size_t>(n));
    }
    uint64_t from = 0;
    const size_t range = request.find("Range: bytes=");
    if (range != std::string::npos) from = std::strtoull(request.c_str() + range + 13, nullptr, 10);
    if (from > movie_.size()) from = movie_.size();
    std::string head = from ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
                                  std::to_string(movie_.size() - 1) + "/" + std::to_string(movie_.size()) + "\r\n"
                            : std::string("HTTP/1.1 200 OK\r\n");
    head += "Content-Length: " + std::to_string(movie_.size() - from) +
            "\r\nContent-Type: video/mp2t\r\nConnection: close\r\n\r\n";
    bool ok = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
    // A piece every 10 ms.
    const uint64_t piece = std::max<uint64_t>(1, rate_ / 100);
    auto next = Clock::now();
    for (uint64_t at = from; ok && at < movie_.size() && !done_;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(piece, movie_.size() - at));
      size_t sent = 0;
      while (ok && sent < n && !done_) {
        const ssize_t k = ::send(fd, movie_.data() + at + sent, n - sent, MSG_NOSIGNAL);
        if (k > 0) sent += static_cast<size_t>(k);
        else ok = k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      }
      at += n;
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
    ::close(fd);
  }

  const std::string& movie_;
  const uint64_t rate_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> done_{false};
  std::thread accept_;
  platform::CMutex mutex_;
  std::vector<std::thread> workers_ GUARDED_BY(mutex_);
};

Figures Run(const bench::ServiceHost& h, const std::string& url, const std::string& movie, size_t streams, size_t players,
            std::chrono::seconds length, std::chrono::milliseconds period, bool churn) {
  const int port = bench::ReadPort(h);
  bench::SoapClient control(port, gOptions.readTimeoutS);
  std::vector<Slot> slots(streams);
  for (auto& slot : slots) StartInto(control, url, slot);
  std::this_thread::sleep_for(std::chrono::seconds(1));

  Figures figures;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> reads{0}, bad{0}, crossed{0}, crossedBad{0}, staleReads{0}, staleBad{0};
  platform::CMutex latencyMutex;
  std::vector<double> latencies;
  std::vector<std::thread> threads;
  for (size_t s = 0; s < streams; ++s) {
    threads.emplace_back([&, s] {
      bench::SoapClient soap(port, gOptions.readTimeoutS);
      while (!done) {
        int id = 0;
        {
          platform::CMutexLock lock(slots[s].mutex);
          id = slots[s].id;
        }
        const auto t = Clock::now();
        soap.Call("<ns:getStreamState><pwd></pwd><nStreamID>" + std::to_string(id) + "</nStreamID></ns:getStreamState>");
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
        {
          platform::CMutexLock lock(latencyMutex);
          latencies.push_back(ms);
        }
        for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  for (size_t p = 0; p < players; ++p) {
    threads.emplace_back([&, p] {
      std::mt19937_64 random(p + 1);
      Player player;
      // The URLs this player was told, and when, by slot.
      struct Told {
        uint16_t port = 0;
        std::string path;
        uint64_t generation = 1;  // odd: never told
        Clock::time_point at;
      };
      std::vector<Told> told(slots.size());
      while (!done) {
        const size_t index = random() % slots.size();
        Slot& slot = slots[index];
        const uint64_t before = slot.generation;
        uint16_t playPort = 0;
        std::string path;
        Clock::time_point started;
        {
          platform::CMutexLock lock(slot.mutex);
          playPort = slot.port;
          path = slot.path;
          started = slot.started;
        }
        bool stale = false;
        if (gOptions.urlEveryS) {
          Told& t = told[index];
          if (t.generation % 2 != 0 || Clock::now() - t.at > std::chrono::seconds(gOptions.urlEveryS)) {
            t = Told{playPort, path, before, Clock::now()};
          }
          stale = t.generation != before || before % 2 != 0;
          playPort = t.port;
          path = t.path;
        }
        // From a slow origin, only what half the rate has brought by now:
        // a read waits for no download, and a stall is a fault.
        uint64_t reach = movie.size();
        if (gOptions.originRate && !gOptions.anywhere) {
          const double age = std::chrono::duration<double>(Clock::now() - started).count();
          reach = std::min<uint64_t>(reach, static_cast<uint64_t>(age * static_cast<double>(gOptions.originRate) / 2));
          if (reach < (64u << 10)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
          }
        }
        // Ranges of any size up to kMostRange, one in eight to the end.
        const uint64_t first = random() % reach;
        const uint64_t last = random() % 8 == 0 && reach == movie.size()
                                  ? UINT64_MAX
                                  : std::min<uint64_t>(reach - 1, first + random() % kMostRange);
        std::string why;
        const bool abandon = gOptions.abandonEvery && random() % gOptions.abandonEvery == 0;
        const bool good = player.Read(playPort, path, first, last, movie, &why, abandon);
        if (abandon && good) continue;
        if (stale) {
          ++staleReads;
          if (!good) {
            ++staleBad;
            platform::CMutexLock lock(latencyMutex);
            if (figures.staleFailures.size() < 8) figures.staleFailures.push_back(why);
          }
        } else if (before % 2 != 0 || slot.generation != before) {
          ++crossed;
          if (!good) {
            ++crossedBad;
            platform::CMutexLock lock(latencyMutex);
            if (figures.crossedFailures.size() < 4) figures.crossedFailures.push_back(why);
          }
        } else {
          ++reads;
          if (!good) {
            ++bad;
            platform::CMutexLock lock(latencyMutex);
            if (figures.failures.size() < 8) figures.failures.push_back(why);
          }
        }
      }
    });
  }

  std::mt19937_64 random(1234);
  const auto t0 = Clock::now(), end = t0 + length;
  auto nextSample = t0;
  const auto sampleEvery = std::max<Clock::duration>(length / 6, std::chrono::seconds(1));
  while (Clock::now() < end) {
    if (Clock::now() >= nextSample) {
      char text[128];
      std::snprintf(text, sizeof text, "%4llds: %ld KiB, %ld descriptors",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t0).count()),
                    bench::RssKiB(h.pid), bench::ProcEntries(h.pid, "fd"));
      figures.samples.push_back(text);
      nextSample += sampleEvery;
    }
    std::this_thread::sleep_for(period);
    if (!churn) continue;
    Slot& slot = slots[random() % slots.size()];
    int old = 0;
    {
      platform::CMutexLock lock(slot.mutex);
      old = slot.id;
    }
    ++slot.generation;
    control.Call("<ns:stopStream><pwd></pwd><nStreamID>" + std::to_string(old) + "</nStreamID></ns:stopStream>");
    StartInto(control, url, slot);
    ++slot.generation;
    ++figures.replaced;
  }
  char text[128];
  std::snprintf(text, sizeof text, "%4llds: %ld KiB, %ld descriptors", static_cast<long long>(length.count()),
                bench::RssKiB(h.pid), bench::ProcEntries(h.pid, "fd"));
  figures.samples.push_back(text);
  done = true;
  for (auto& thread : threads) thread.join();
  for (auto& slot : slots) {
    platform::CMutexLock lock(slot.mutex);
    control.Call("<ns:stopStream><pwd></pwd><nStreamID>" + std::to_string(slot.id) + "</nStreamID></ns:stopStream>");
  }
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    figures.p99Ms = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    figures.maxMs = latencies.back();
  }
  figures.reads = reads;
  figures.bad = bad;
  figures.crossed = crossed;
  figures.crossedBad = crossedBad;
  figures.staleReads = staleReads;
  figures.staleBad = staleBad;
  return figures;
}

void Print(const char* name, const Figures& f) {
  std::printf("%s: %llu bad of %llu range reads (%.1f %%; %llu crossed by their own stream's stop), "
              "%llu replacements, getStreamState p99 %.1f ms (max %.1f ms)\n",
              name, static_cast<unsigned long long>(f.bad), static_cast<unsigned long long>(f.reads),
              f.reads ? 100.0 * static_cast<double>(f.bad) / static_cast<double>(f.reads) : 0.0,
              static_cast<unsigned long long>(f.crossed), static_cast<unsigned long long>(f.replaced), f.p99Ms, f.maxMs);
  for (const auto& sample : f.samples) std::printf("  %s\n", sample.c_str());
  for (const auto& failure : f.failures) std::printf("  bad: %s\n", failure.c_str());
  if (f.crossed)
    std::printf("  %llu of the %llu crossed reads cut\n", static_cast<unsigned long long>(f.crossedBad),
                static_cast<unsigned long long>(f.crossed));
  for (const auto& failure : f.crossedFailures) std::printf("  crossed: %s\n", failure.c_str());
  if (f.staleReads)
    std::printf("  %llu reads through a replaced stream's URL, %llu of them not a right 206\n",
                static_cast<unsigned long long>(f.staleReads), static_cast<unsigned long long>(f.staleBad));
  for (const auto& failure : f.staleFailures) std::printf("  stale: %s\n", failure.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  long seconds = 60, periodMs = 200, streams = 50, players = 8, movieMib = 8, rateKib = 0, timeoutS = 20, playerKib = 0, abandonEvery = 0, urlEveryS = 0;
  bool only = false;  // the churn run alone
  std::string originUrl;  // another origin of the same bytes (a file of PositionBytes)
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](long* out) {
      if (i + 1 < argc) *out = std::max(1L, std::atol(argv[++i]));
    };
    if (arg == "--seconds") value(&seconds);
    else if (arg == "--long") seconds = 20 * 60;
    else if (arg == "--period-ms") value(&periodMs);
    else if (arg == "--streams") value(&streams);
    else if (arg == "--players") value(&players);
    else if (arg == "--movie-mib") value(&movieMib);
    else if (arg == "--origin-kib-s") value(&rateKib);
    else if (arg == "--read-timeout-s") value(&timeoutS);
    else if (arg == "--keep-alive") gOptions.keepAlive = true;
    else if (arg == "--player-kib-s") value(&playerKib);
    else if (arg == "--abandon-every") value(&abandonEvery);
    else if (arg == "--churn-only") only = true;
    else if (arg == "--read-anywhere") gOptions.anywhere = true;
    else if (arg == "--url-every-s") value(&urlEveryS);
    else if (arg == "--origin" && i + 1 < argc) originUrl = argv[++i];
    else {
      std::printf("usage: bench_soak [--seconds N] [--long] [--period-ms N] [--streams N] [--players N] [--origin URL]\n"
                  "  [--movie-mib N] [--origin-kib-s N] [--keep-alive] [--player-kib-s N] [--abandon-every N] [--read-timeout-s N] [--churn-only]\n"
                  "  [--read-anywhere] [--url-every-s N]\n");
      return arg == "--help" ? 0 : 2;
    }
  }
  gOptions.movie = static_cast<size_t>(movieMib) << 20;
  gOptions.originRate = static_cast<uint64_t>(rateKib) << 10;
  gOptions.readTimeoutS = static_cast<int>(timeoutS);
  gOptions.playerRate = static_cast<uint64_t>(playerKib) << 10;
  gOptions.abandonEvery = static_cast<int>(abandonEvery);
  gOptions.urlEveryS = static_cast<int>(urlEveryS);
  ::signal(SIGPIPE, SIG_IGN);
  const fs::path here = platform::GetModuleFolder();
  const std::string movie = httptest::PositionBytes(gOptions.movie);
  httptest::CTestServer origin;
  origin.Serve("/movie.ts", movie);
  std::unique_ptr<SlowOrigin> slow;
  if (gOptions.originRate) slow = std::make_unique<SlowOrigin>(movie, gOptions.originRate);
  const std::string url = !originUrl.empty() ? originUrl : slow ? slow->Url() : origin.Url("/movie.ts");
  std::printf("soak: %ld streams polled every second, %ld players%s, %ld s per run, one replacement per %ld ms, "
              "a %ld MiB movie from %s\n",
              streams, players, gOptions.keepAlive ? " (kept alive)" : "", seconds, periodMs, movieMib,
              slow ? (std::to_string(rateKib) + " KiB/s downloads").c_str() : "a fast origin");
  Figures results[2];
  for (int churn = only ? 1 : 0; churn < 2; ++churn) {
    bench::ServiceHost h = bench::PrepareService("soak", here / ".." / "bin" / "zentstream", here / ".." / "bin" / "p2pcore.so");
    if (bench::StartService(h) < 0) return 1;
    results[churn] = Run(h, url, movie, static_cast<size_t>(streams), static_cast<size_t>(players),
                         std::chrono::seconds(seconds), std::chrono::milliseconds(periodMs), churn == 1);
    bench::StopService(h);
    fs::remove_all(h.root);
  }
  if (!only) Print("baseline (no churn)", results[0]);
  Print("churn", results[1]);
  return 0;
}
