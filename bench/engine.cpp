// A 512 MiB VOD file over loopback through the HTTP engine and its play URL
// (the engine downloads it into its cache while the player reads it),
// beside curl fetching the same file from the same server directly, in one
// run; the player is curl in both. Also the peak resident memory of this
// process (source server and engine) while the engine streams.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/Module.h"
#include "tests/engines/http/TestServer.h"
#include "zentstream/p2pcore.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kSize = 512ull << 20;
constexpr int kRounds = 3;

// The engine's events are not what is measured.
class QuietHost final : public zentcore::IEventNotify {
 public:
  int32_t NotifyCoreEvent(uint32_t, uintptr_t, uintptr_t, uintptr_t, uint32_t) override { return 0; }
};

// Seconds for curl to fetch `url` to /dev/null; negative when it failed or
// got another size.
double Fetch(const std::string& url) {
  const std::string command = "curl -sf -o /dev/null -w '%{size_download}' '" + url + "'";
  const auto t = Clock::now();
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return -1;
  unsigned long long got = 0;
  const int read = std::fscanf(pipe, "%llu", &got);
  const int status = ::pclose(pipe);
  const double seconds = std::chrono::duration<double>(Clock::now() - t).count();
  return status == 0 && read == 1 && got == kSize ? seconds : -1;
}

long StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::char_traits<char>::length(field), nullptr, 10);
  return -1;
}

}  // namespace

int main() {
  const char* tmp = std::getenv("TMPDIR");
  const std::string file = std::string(tmp && *tmp ? tmp : "/tmp") + "/zent-bench-engine-" + std::to_string(::getpid());
  {
    std::vector<char> block(1 << 20);
    std::ofstream out(file, std::ios::binary);
    for (uint64_t at = 0; at < kSize; at += block.size()) {
      for (size_t i = 0; i < block.size(); i += 4096) block[i] = static_cast<char>((at + i) >> 12);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  platform::CLibrary engine(platform::GetModuleFolder() + "/../bin/p2pcore.so");
  auto create = engine.Get<Plugin_CreateInstance_t>("Plugin_CreateInstance");
  if (!create) {
    std::fprintf(stderr, "bench_engine: no engine: %s\n", engine.Error().c_str());
    return 1;
  }
  httptest::CTestServer server;
  server.ServeFile("/movie.bin", file);
  QuietHost host;

  double direct = 0, through = 0;
  std::string rounds;  // each round's pair: fresh memory for the cache makes some rounds far slower
  long baselineKiB = StatusKiB("VmRSS:"), peakKiB = 0;
  for (int round = 0; round < kRounds; ++round) {
    const double d = Fetch(server.Url("/movie.bin"));

    // The peak is measured from here: clear_refs "5" resets VmHWM.
    std::ofstream("/proc/self/clear_refs") << "5";
    const auto t = Clock::now();
    zentcore::ICoreStream* core = nullptr;
    const std::string movie = server.Url("/movie.bin");
    if (create(&core) < 0 || core->Init(&host, 1, 0, 0) < 0) return 1;
    const zentcore::StartParams params{0, 0, "", "", "", "", movie.c_str()};
    if (core->Start(params) < 0) return 1;
    char url[256] = {};
    core->GetStreamURL(url, sizeof url);
    const double played = Fetch(url);
    const double e = played < 0 ? -1 : std::chrono::duration<double>(Clock::now() - t).count();
    core->Stop();
    core->Release();
    peakKiB = std::max(peakKiB, StatusKiB("VmHWM:"));
    if (d < 0 || e < 0) {
      std::fprintf(stderr, "bench_engine: a fetch failed (direct %.3f, engine %.3f)\n", d, e);
      return 1;
    }
    direct += d;
    through += e;
    char pair[96];
    std::snprintf(pair, sizeof pair, "%s%.0f/%.0f", rounds.empty() ? "" : ", ", 512 / d, 512 / e);
    rounds += pair;
  }
  ::unlink(file.c_str());

  const double mib = static_cast<double>(kSize) / (1 << 20) * kRounds;
  const double c = mib / direct, x = mib / through;
  std::printf("512 MiB VOD, %d rounds:  curl direct %.0f MiB/s   through the engine %.0f MiB/s\n", kRounds, c, x);
  std::printf("each round, curl/engine MiB/s: %s\n", rounds.c_str());
  std::printf("engine/curl %.2fx (goal >= 0.8x: %s)\n", x / c, x >= 0.8 * c ? "met" : "missed");
  std::printf("resident: %.1f MiB before, peak %.1f MiB while streaming (goal < 32 MiB: %s)\n", baselineKiB / 1024.0,
              peakKiB / 1024.0, peakKiB < 32 * 1024 ? "met" : "missed");
  return 0;
}
