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
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/Module.h"
#include "tests/engines/http/TestServer.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
extern char** environ;

namespace {

constexpr char kPortBlock[] = "{D4403968-B1BB-4FF7-A4F0-55FDC3C3EAE3}ZentStream";
constexpr size_t kMovie = 8u << 20;
constexpr size_t kMostRange = 1u << 20;

struct Host {
  fs::path root, exe, runtime;
  pid_t pid = -1;
};

Host Prepare(const fs::path& exe, const fs::path& engine) {
  Host h;
  char tmpl[] = "/tmp/zent-bench-soak-XXXXXX";
  h.root = ::mkdtemp(tmpl);
  fs::create_directories(h.root / "bin");
  fs::create_directories(h.root / "xdg" / "corbelix" / "zentocx3");
  fs::create_directories(h.root / "tmp");
  h.runtime = h.root / "run";
  fs::create_directory(h.runtime);
  fs::permissions(h.runtime, fs::perms::owner_all);
  std::ofstream(h.root / "xdg" / "corbelix" / "zentocx3" / "zentocx.ini") << "[service]\n";
  h.exe = h.root / "bin" / "zentstream";
  fs::copy_file(exe, h.exe);
  fs::copy_file(engine, h.root / "bin" / "p2pcore.so");
  return h;
}

int ReadPort(const Host& h) {
  std::ifstream in(h.runtime / kPortBlock, std::ios::binary);
  char text[100] = {};
  in.read(text, sizeof text - 1);
  return std::strncmp(text, "ListenPort:", 11) == 0 ? std::atoi(text + 11) : 0;
}

bool Start(Host& h) {
  fs::remove(h.runtime / kPortBlock);
  std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + h.runtime.string(),
                                  "XDG_CONFIG_DIRS=" + (h.root / "xdg").string(),
                                  "ZENTSTREAM_UNIT_DIR=" + (h.root / "units").string(),
                                  "TMPDIR=" + (h.root / "tmp").string(), "LC_ALL=C.UTF-8", "PATH=/usr/bin:/bin"};
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "ZENTSTREAM_TRACE", 16) == 0) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = h.exe.string();
  char* argv[] = {path.data(), nullptr};
  const auto t0 = Clock::now();
  if (::posix_spawn(&h.pid, path.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return false;
  while (ReadPort(h) == 0) {
    if (Clock::now() - t0 > std::chrono::seconds(30)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void Stop(Host& h) {
  if (h.pid > 0) {
    ::kill(h.pid, SIGKILL);
    ::waitpid(h.pid, nullptr, 0);
  }
  h.pid = -1;
}

long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

long Descriptors(pid_t pid) {
  std::error_code error;
  long n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
       it.increment(error))
    ++n;
  return n;
}

int Connect(uint16_t port, int receiveBuffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receiveBuffer) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  timeval wait{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One keep-alive connection for SOAP calls.
class Soap {
 public:
  explicit Soap(int port) : port_(static_cast<uint16_t>(port)) { fd_ = Connect(port_); }
  ~Soap() { ::close(fd_); }
  std::string Call(const std::string& body) {
    const std::string envelope =
        "<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:ns=\"urn:ZentStream\"><SOAP-ENV:Body>" + body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
    const std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: " +
                                std::to_string(envelope.size()) + "\r\n\r\n" + envelope;
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        std::string reply;
        if (Read(reply)) return reply;
      }
      ::close(fd_);
      fd_ = Connect(port_);  // the server closes after 100 requests on a connection
    }
    return {};
  }
  static std::string Field(const std::string& reply, const std::string& name) {
    const size_t at = reply.find("<" + name + ">");
    if (at == std::string::npos) return {};
    const size_t from = at + name.size() + 2;
    return reply.substr(from, reply.find('<', from) - from);
  }

 private:
  bool Read(std::string& out) {
    char buf[8192];
    size_t headerEnd = std::string::npos, length = 0;
    while (true) {
      if (headerEnd != std::string::npos && out.size() >= headerEnd + 4 + length) return true;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      out.append(buf, static_cast<size_t>(n));
      if (headerEnd == std::string::npos && (headerEnd = out.find("\r\n\r\n")) != std::string::npos) {
        const size_t at = out.find("Content-Length: ");
        length = at == std::string::npos ? 0 : std::strtoul(out.c_str() + at + 16, nullptr, 10);
      }
    }
  }
  uint16_t port_;
  int fd_ = -1;
};

// A stream's place; `generation` is odd while it is being replaced, and a
// read that a replacement of its own stream crossed does not count.
struct Slot {
  std::mutex mutex;
  int id = 0;             // guarded by mutex
  uint16_t port = 0;      // guarded by mutex
  std::string path;       // guarded by mutex
  std::atomic<uint64_t> generation{0};
};

bool StartInto(Soap& soap, const std::string& movie, Slot& slot) {
  const std::string started = soap.Call("<ns:startStream><pwd></pwd><pStreamInfo><strMovieURL>" + movie +
                                        "</strMovieURL></pStreamInfo></ns:startStream>");
  const int id = std::atoi(Soap::Field(started, "nStreamID").c_str());
  if (id <= 0) return false;
  const std::string url = Soap::Field(soap.Call("<ns:getStreamURL><pwd></pwd><nStreamID>" + std::to_string(id) +
                                                "</nStreamID></ns:getStreamURL>"), "szStreamUrl");
  const size_t colon = url.find(':', 7), slash = url.find('/', 7);
  if (colon == std::string::npos || slash == std::string::npos) return false;
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.id = id;
  slot.port = static_cast<uint16_t>(std::atoi(url.c_str() + colon + 1));
  slot.path = url.substr(slash);
  return true;
}

struct Figures {
  uint64_t reads = 0, bad = 0, crossed = 0, replaced = 0;
  double p99Ms = 0, maxMs = 0;
  std::vector<std::string> samples;
};

// One range read with its own connection, closed after the reply, read a
// piece at a time through a small window as a player's is.
bool ReadGood(uint16_t port, const std::string& path, uint64_t first, uint64_t last, const std::string& movie) {
  const int fd = Connect(port, 16 * 1024);
  if (fd < 0) return false;
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nRange: bytes=" + std::to_string(first) + "-" + std::to_string(last) +
                              "\r\nConnection: close\r\n\r\n";
  std::string got;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[16 * 1024];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      got.append(buffer, static_cast<size_t>(n));
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }
  ::close(fd);
  const size_t head = got.find("\r\n\r\n");
  if (head == std::string::npos || got.compare(0, 13, "HTTP/1.1 206 ") != 0) return false;
  const uint64_t want = last - first + 1;
  return got.size() - head - 4 == want && got.compare(head + 4, want, movie, first, want) == 0;
}

Figures Run(const Host& h, const std::string& url, const std::string& movie, size_t streams, size_t players,
            std::chrono::seconds length, std::chrono::milliseconds period, bool churn) {
  const int port = ReadPort(h);
  Soap control(port);
  std::vector<Slot> slots(streams);
  for (auto& slot : slots) StartInto(control, url, slot);
  std::this_thread::sleep_for(std::chrono::seconds(1));

  Figures figures;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> reads{0}, bad{0}, crossed{0};
  std::mutex latencyMutex;
  std::vector<double> latencies;
  std::vector<std::thread> threads;
  for (size_t s = 0; s < streams; ++s) {
    threads.emplace_back([&, s] {
      Soap soap(port);
      while (!done) {
        int id = 0;
        {
          std::lock_guard<std::mutex> lock(slots[s].mutex);
          id = slots[s].id;
        }
        const auto t = Clock::now();
        soap.Call("<ns:getStreamState><pwd></pwd><nStreamID>" + std::to_string(id) + "</nStreamID></ns:getStreamState>");
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
        {
          std::lock_guard<std::mutex> lock(latencyMutex);
          latencies.push_back(ms);
        }
        for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  for (size_t p = 0; p < players; ++p) {
    threads.emplace_back([&, p] {
      std::mt19937_64 random(p + 1);
      while (!done) {
        Slot& slot = slots[random() % slots.size()];
        const uint64_t before = slot.generation;
        uint16_t playPort = 0;
        std::string path;
        {
          std::lock_guard<std::mutex> lock(slot.mutex);
          playPort = slot.port;
          path = slot.path;
        }
        const uint64_t first = random() % kMovie;
        const uint64_t last = std::min<uint64_t>(kMovie - 1, first + random() % kMostRange);
        const bool good = ReadGood(playPort, path, first, last, movie);
        if (before % 2 != 0 || slot.generation != before) {
          ++crossed;
        } else {
          ++reads;
          if (!good) ++bad;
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
                    RssKiB(h.pid), Descriptors(h.pid));
      figures.samples.push_back(text);
      nextSample += sampleEvery;
    }
    std::this_thread::sleep_for(period);
    if (!churn) continue;
    Slot& slot = slots[random() % slots.size()];
    int old = 0;
    {
      std::lock_guard<std::mutex> lock(slot.mutex);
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
                RssKiB(h.pid), Descriptors(h.pid));
  figures.samples.push_back(text);
  done = true;
  for (auto& thread : threads) thread.join();
  for (auto& slot : slots)
    control.Call("<ns:stopStream><pwd></pwd><nStreamID>" + std::to_string(slot.id) + "</nStreamID></ns:stopStream>");
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    figures.p99Ms = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    figures.maxMs = latencies.back();
  }
  figures.reads = reads;
  figures.bad = bad;
  figures.crossed = crossed;
  return figures;
}

void Print(const char* name, const Figures& f) {
  std::printf("%s: %llu bad of %llu range reads (%.1f %%; %llu crossed by their own stream's stop), "
              "%llu replacements, getStreamState p99 %.1f ms (max %.1f ms)\n",
              name, static_cast<unsigned long long>(f.bad), static_cast<unsigned long long>(f.reads),
              f.reads ? 100.0 * static_cast<double>(f.bad) / static_cast<double>(f.reads) : 0.0,
              static_cast<unsigned long long>(f.crossed), static_cast<unsigned long long>(f.replaced), f.p99Ms, f.maxMs);
  for (const auto& sample : f.samples) std::printf("  %s\n", sample.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  long seconds = 60, periodMs = 200, streams = 50, players = 8;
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
    else if (arg == "--origin" && i + 1 < argc) originUrl = argv[++i];
    else {
      std::printf("usage: bench_soak [--seconds N] [--long] [--period-ms N] [--streams N] [--players N] [--origin URL]\n");
      return arg == "--help" ? 0 : 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  const fs::path here = platform::GetModuleFolder();
  httptest::CTestServer origin;
  const std::string movie = httptest::PositionBytes(kMovie);
  origin.Serve("/movie.ts", movie);
  std::printf("soak: %ld streams polled every second, %ld players, %ld s per run, one replacement per %ld ms\n",
              streams, players, seconds, periodMs);
  Figures results[2];
  for (int churn = 0; churn < 2; ++churn) {
    Host h = Prepare(here / ".." / "bin" / "zentstream", here / ".." / "bin" / "p2pcore.so");
    if (!Start(h)) return 1;
    results[churn] = Run(h, originUrl.empty() ? origin.Url("/movie.ts") : originUrl, movie, static_cast<size_t>(streams), static_cast<size_t>(players),
                         std::chrono::seconds(seconds), std::chrono::milliseconds(periodMs), churn == 1);
    Stop(h);
    fs::remove_all(h.root);
  }
  Print("baseline (no churn)", results[0]);
  Print("churn", results[1]);
  return 0;
}
