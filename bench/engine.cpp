// VOD files over loopback through the HTTP engine and its play URL (the
// engine downloads into its cache while the players read), beside curl
// fetching the same files from the same server directly, in one run, in
// alternating rounds; the players are curl in both. Cases: one player, 8
// players on one stream, 8 streams at once, and random 1 MiB ranges on a
// cached stream. For each: the rate, the ratio to direct, and the CPU time
// of this process (origin and engine; curl is not counted) per byte
// delivered, against the origin's CPU per byte when fetched directly. Also
// the peak resident memory of this process while one stream plays.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/Module.h"
#include "tests/engines/http/TestServer.h"
#include "zentstream/p2pcore.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kBig = 512ull << 20;    // the one-player file
constexpr uint64_t kSmall = 128ull << 20;  // each of the 8-player and 8-stream files
constexpr uint64_t kRange = 1u << 20;
constexpr int kRanges = 200;
constexpr int kRounds = 5;

// The engine's events are not what is measured.
class QuietHost final : public zentcore::IEventNotify {
 public:
  int32_t NotifyCoreEvent(uint32_t, uintptr_t, uintptr_t, uintptr_t, uint32_t) override { return 0; }
};

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

double CpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs `command` for each of `urls` at once; true when each printed the size
// it should have fetched.
bool FetchAll(const std::vector<std::string>& urls, uint64_t size) {
  std::vector<FILE*> pipes;
  for (const std::string& url : urls)
    pipes.push_back(::popen(("curl -sf -o /dev/null -w '%{size_download}' '" + url + "'").c_str(), "r"));
  bool ok = true;
  for (FILE* pipe : pipes) {
    if (!pipe) {
      ok = false;
      continue;
    }
    unsigned long long got = 0;
    const int read = std::fscanf(pipe, "%llu", &got);
    ok = ::pclose(pipe) == 0 && read == 1 && got == size && ok;
  }
  return ok;
}

// `count` random 1 MiB ranges of a `size`-byte file at `url`, one after the
// other over one connection; each request's seconds, sorted; empty when one
// failed.
std::vector<double> FetchRanges(const std::string& url, uint64_t size, int count, unsigned seed) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string config =
      std::string(tmp && *tmp ? tmp : "/tmp") + "/zent-bench-ranges-" + std::to_string(::getpid());
  {
    std::mt19937_64 random(seed);
    std::ofstream out(config);
    for (int i = 0; i < count; ++i) {
      const uint64_t first = random() % (size - kRange);
      if (i) out << "next\n";
      out << "url = \"" << url << "\"\nrange = " << first << "-" << first + kRange - 1
          << "\noutput = /dev/null\nsilent\nfail\nwrite-out = \"%{size_download} %{time_total}\\n\"\n";
    }
  }
  std::vector<double> times;
  FILE* pipe = ::popen(("curl -K '" + config + "'").c_str(), "r");
  unsigned long long got = 0;
  double t = 0;
  while (pipe && std::fscanf(pipe, "%llu %lf", &got, &t) == 2)
    if (got == kRange) times.push_back(t);
  const bool ok = pipe && ::pclose(pipe) == 0 && static_cast<int>(times.size()) == count;
  ::unlink(config.c_str());
  if (!ok) return {};
  std::sort(times.begin(), times.end());
  return times;
}

long StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::char_traits<char>::length(field), nullptr, 10);
  return -1;
}

std::string MakeFile(const std::string& name, uint64_t size) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string file = std::string(tmp && *tmp ? tmp : "/tmp") + "/zent-bench-" + name + "-" + std::to_string(::getpid());
  std::vector<char> block(1 << 20);
  std::ofstream out(file, std::ios::binary);
  for (uint64_t at = 0; at < size; at += block.size()) {
    for (size_t i = 0; i < block.size(); i += 4096) block[i] = static_cast<char>((at + i) >> 12);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  return file;
}

struct Stream {
  zentcore::ICoreStream* core = nullptr;
  std::string url;
  ~Stream() {
    if (!core) return;
    core->Stop();
    core->Release();
  }
};

Plugin_CreateInstance_t g_create = nullptr;
QuietHost g_host;

bool Open(Stream& stream, const std::string& movie, uint32_t id) {
  if (g_create(&stream.core) < 0 || stream.core->Init(&g_host, id, 0, 0) < 0) return false;
  const zentcore::StartParams params{0, 0, "", "", "", "", movie.c_str()};
  if (stream.core->Start(params) < 0) return false;
  char url[256] = {};
  stream.core->GetStreamURL(url, sizeof url);
  stream.url = url;
  return !stream.url.empty();
}

// One side of a case, summed over its rounds.
struct Side {
  double seconds = 0, cpu = 0, bytes = 0;
  std::vector<double> rates;  // MiB/s each round
  void Add(double s, double c, double b) {
    seconds += s;
    cpu += c;
    bytes += b;
    rates.push_back(b / (1 << 20) / s);
  }
  double Rate() const { return bytes / (1 << 20) / seconds; }
  double CpuPerGiB() const { return cpu / bytes * (1 << 30); }
};

std::string Rates(const Side& side) {
  std::string text;
  for (double r : side.rates) text += (text.empty() ? "" : "/") + std::to_string(static_cast<int>(r));
  return text;
}

void Report(const char* name, const Side& direct, const Side& engine, double goal) {
  const double ratio = engine.Rate() / direct.Rate();
  const double cpu = engine.CpuPerGiB() / direct.CpuPerGiB();
  std::printf("%-22s direct %6.0f MiB/s (%s)   engine %6.0f MiB/s (%s)   engine/direct %.2fx (goal >= %.1fx: %s)\n",
              name, direct.Rate(), Rates(direct).c_str(), engine.Rate(), Rates(engine).c_str(), ratio, goal,
              ratio >= goal ? "met" : "missed");
  std::printf("%-22s CPU per GiB: origin alone %.3f s, origin and engine %.3f s: %.2fx (goal <= 3x: %s)\n", "",
              direct.CpuPerGiB(), engine.CpuPerGiB(), cpu, cpu <= 3 ? "met" : "missed");
}

// Runs `side` and adds its time, CPU and bytes; false when it failed.
bool Measure(Side& into, double bytes, const std::function<bool()>& side) {
  const double cpu = CpuSeconds();
  const auto t = Clock::now();
  if (!side()) return false;
  into.Add(Seconds(t), CpuSeconds() - cpu, bytes);
  return true;
}

bool Cached(Stream& stream, uint64_t size) {
  const auto until = Clock::now() + std::chrono::seconds(60);
  for (uint64_t have = 0; Clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
    stream.core->GetVodDownloaded(&have);
    if (have == size) return true;
  }
  return false;
}

}  // namespace

int main() {
  const std::string big = MakeFile("big", kBig), small = MakeFile("small", kSmall);
  platform::CLibrary engine(platform::GetModuleFolder() + "/../bin/p2pcore.so");
  g_create = engine.Get<Plugin_CreateInstance_t>("Plugin_CreateInstance");
  if (!g_create) {
    std::fprintf(stderr, "bench_engine: no engine: %s\n", engine.Error().c_str());
    return 1;
  }
  httptest::CTestServer server;
  server.ServeFile("/big.bin", big);
  server.ServeFile("/small.bin", small);
  const std::string bigUrl = server.Url("/big.bin"), smallUrl = server.Url("/small.bin");
  uint32_t ids = 0;
  bool ok = true;

  Side oneDirect, oneEngine, playersDirect, playersEngine, streamsDirect, streamsEngine;
  long baselineKiB = StatusKiB("VmRSS:"), peakKiB = 0;
  struct Ranges {
    double seconds = 0;
    std::vector<double> times;
  } rangesDirect, rangesEngine;
  double rangesCpuDirect = 0, rangesCpuEngine = 0;
  for (int round = 0; round < kRounds && ok; ++round) {
    ok = Measure(oneDirect, kBig, [&] { return FetchAll({bigUrl}, kBig); });
    // The peak is measured from here: clear_refs "5" resets VmHWM.
    std::ofstream("/proc/self/clear_refs") << "5";
    ok = ok && Measure(oneEngine, kBig, [&] {
      Stream stream;
      return Open(stream, bigUrl, ++ids) && FetchAll({stream.url}, kBig);
    });
    peakKiB = std::max(peakKiB, StatusKiB("VmHWM:"));

    ok = ok && Measure(playersDirect, 8.0 * kSmall, [&] { return FetchAll(std::vector<std::string>(8, smallUrl), kSmall); });
    ok = ok && Measure(playersEngine, 8.0 * kSmall, [&] {
      Stream stream;
      return Open(stream, smallUrl, ++ids) && FetchAll(std::vector<std::string>(8, stream.url), kSmall);
    });

    ok = ok && Measure(streamsDirect, 8.0 * kSmall, [&] { return FetchAll(std::vector<std::string>(8, smallUrl), kSmall); });
    ok = ok && Measure(streamsEngine, 8.0 * kSmall, [&] {
      std::vector<Stream> streams(8);
      std::vector<std::string> urls;
      for (Stream& stream : streams) {
        if (!Open(stream, smallUrl, ++ids)) return false;
        urls.push_back(stream.url);
      }
      return FetchAll(urls, kSmall);
    });

    // Ranges: the same offsets both ways, on a stream whose cache is whole.
    Stream cached;
    ok = ok && Open(cached, smallUrl, ++ids) && Cached(cached, kSmall);
    for (auto* side : {&rangesDirect, &rangesEngine}) {
      if (!ok) break;
      const double cpu = CpuSeconds();
      const auto t = Clock::now();
      std::vector<double> times = FetchRanges(side == &rangesDirect ? smallUrl : cached.url, kSmall, kRanges, round);
      side->seconds += Seconds(t);
      (side == &rangesDirect ? rangesCpuDirect : rangesCpuEngine) += CpuSeconds() - cpu;
      ok = !times.empty();
      side->times.insert(side->times.end(), times.begin(), times.end());
    }
  }
  ::unlink(big.c_str());
  ::unlink(small.c_str());
  if (!ok) {
    std::fprintf(stderr, "bench_engine: a fetch failed\n");
    return 1;
  }

  std::printf("%d rounds each, alternating direct and engine; MiB/s of each round in brackets\n", kRounds);
  Report("one player, 512 MiB", oneDirect, oneEngine, 0.8);
  Report("8 players, 1 stream", playersDirect, playersEngine, 0.8);
  Report("8 streams at once", streamsDirect, streamsEngine, 0.6);
  auto p99 = [](std::vector<double> t) {
    std::sort(t.begin(), t.end());
    return t[t.size() * 99 / 100] * 1000;
  };
  const double rpsDirect = rangesDirect.times.size() / rangesDirect.seconds;
  const double rpsEngine = rangesEngine.times.size() / rangesEngine.seconds;
  const double p99Direct = p99(rangesDirect.times), p99Engine = p99(rangesEngine.times);
  std::printf("random 1 MiB ranges    direct %.0f req/s p99 %.2f ms   engine %.0f req/s p99 %.2f ms   "
              "req/s %.2fx (goal >= 0.8x: %s)   p99 %.2fx (goal <= 2x: %s)\n",
              rpsDirect, p99Direct, rpsEngine, p99Engine, rpsEngine / rpsDirect,
              rpsEngine >= 0.8 * rpsDirect ? "met" : "missed", p99Engine / p99Direct,
              p99Engine <= 2 * p99Direct ? "met" : "missed");
  const double cpuRatio = rangesCpuEngine / rangesCpuDirect;
  std::printf("%-22s CPU per GiB: origin alone %.3f s, engine alone %.3f s: %.2fx (goal <= 3x: %s)\n", "",
              rangesCpuDirect / (rangesDirect.times.size() * kRange) * (1 << 30),
              rangesCpuEngine / (rangesEngine.times.size() * kRange) * (1 << 30), cpuRatio,
              cpuRatio <= 3 ? "met" : "missed");
  std::printf("resident: %.1f MiB before, peak %.1f MiB while one stream plays (goal < 32 MiB: %s)\n",
              baselineKiB / 1024.0, peakKiB / 1024.0, peakKiB < 32 * 1024 ? "met" : "missed");
  return 0;
}
