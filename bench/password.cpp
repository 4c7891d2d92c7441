// What the access password costs: one check in each stored form, and our
// SOAP host under a guess flood (600 wrong-password connections at once, on
// the loopback) while a player polls with the right password: the player's
// latency and the host's CPU time. The baseline is the old sha256$ form,
// whose check costs nothing; beside it the yescrypt form as the host runs it,
// and the same form with the limiter opened wide, so that every guess is
// hashed as it arrives (what hashing before the limiter's turn would cost).
#include <netinet/in.h>
#include <pthread.h>
#include <sys/poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/soap/LoadClient.h"
#include "platform/Module.h"
#include "soap/AccessPassword.h"
#include "soap/WSServer.h"
#include "stream/ZentStreamSvr.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kPassword[] = "tansy";
constexpr int kGuesses = 600;
constexpr auto kFloodTime = std::chrono::seconds(3);
constexpr auto kPollEvery = std::chrono::milliseconds(20);

std::string g_enginePath;

IZentStreamSvr* MakeStreamObject() {
  CZentStreamSvr::Options options;
  options.enginePath = g_enginePath;
  return CZentStreamSvr::Create(options);
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

// The old stored form, as a test writes it: SHA-256 of salt then password.
std::string OldSetting() {
  // Salt 00 11 22 .. ff and "tansy".
  return "sha256$00112233445566778899aabbccddeeff$7bc2ec4e9788dd6ecf9713b147a8a2a89599a613df5c57e57bf1331b4f347f95";
}

// Median time of `run` over `count` calls, in microseconds.
template <class Run>
double MedianMicros(int count, Run run) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    run();
    times.push_back(Micros(Clock::now() - start));
  }
  return Percentile(times, 0.5);
}

// CPU time in ns of this process's threads but the ones named in `skip`
// (the bench's own clients) and the main thread.
uint64_t HostCpuNs(const std::string& mainThread) {
  uint64_t total = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    if (entry.path().filename() == mainThread) continue;
    std::string name;
    uint64_t ns = 0;
    std::ifstream(entry.path() / "comm") >> name;
    std::ifstream(entry.path() / "schedstat") >> ns;
    if (name != "guesser" && name != "player") total += ns;
  }
  return total;
}

int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct FloodResult {
  std::vector<double> playerUs;  // the right password's answers, connect to last byte
  int playerFailures = 0;
  int guessesAnswered = 0;       // wrong-password answers that came
  int guessesClosed = 0;         // closed unanswered
  double hostCpuMs = 0;          // over the flood
};

FloodResult Flood(const std::string& setting, const CPasswordLimiter::Options& limits, const std::string& root,
                  const std::string& mainThread) {
  FloodResult result;
  const std::filesystem::path ini = std::filesystem::path(root) / "xdg" / "corbelix" / "zentocx3" / "zentocx.ini";
  std::ofstream(ini, std::ios::trunc) << "[service]\npassword=" << setting << "\n";
  ::chmod(ini.c_str(), 0600);

  CWSServer::Options options;
  options.firstPort = 20000 + static_cast<int>(::getpid() % 20000);
  options.portBlockName = "ZentBenchPassword";
  options.createStreamObject = &MakeStreamObject;
  options.wrongPasswords = limits;
  options.acceptTimeout = std::chrono::seconds(1);
  CWSServer host(options);
  std::atomic<bool> ended{false};
  std::thread serving([&] {
    host.Run();
    ended = true;
  });
  while (!host.IsRunning() && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const int port = host.Port();

  auto request = [](const char* pwd) {
    return HttpPost(std::string("<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/"
                                "soap/envelope/\" xmlns:ns=\"urn:ZentStream\"><SOAP-ENV:Body><ns:startVodService><pwd>") +
                    pwd + "</pwd></ns:startVodService></SOAP-ENV:Body></SOAP-ENV:Envelope>");
  };
  const std::string right = request(kPassword), wrong = request("guess");
  ExchangeOnce(port, right);  // the player's first check: known from now on

  const uint64_t cpuBefore = HostCpuNs(mainThread);
  std::atomic<bool> stop{false};
  std::thread player([&] {
    pthread_setname_np(pthread_self(), "player");
    while (!stop) {
      const auto start = Clock::now();
      const std::string answer = ExchangeOnce(port, right);
      if (answer.find("<result>0</result>") != std::string::npos)
        result.playerUs.push_back(Micros(Clock::now() - start));
      else
        ++result.playerFailures;
      std::this_thread::sleep_for(kPollEvery);
    }
  });
  std::thread guesser([&] {
    pthread_setname_np(pthread_self(), "guesser");
    std::vector<pollfd> fds;
    for (int i = 0; i < kGuesses; ++i) {
      const int fd = ConnectLoopback(port);
      if (fd < 0) continue;
      ::send(fd, wrong.data(), wrong.size(), MSG_NOSIGNAL);
      fds.push_back({fd, POLLIN, 0});
    }
    // Each guess ends with its answer or its close; what is still open when
    // the flood's time is up is closed here.
    std::vector<bool> answered(fds.size(), false);
    const auto deadline = Clock::now() + kFloodTime;
    size_t open = fds.size();
    while (open > 0 && Clock::now() < deadline) {
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].fd < 0 || !fds[i].revents) continue;
        char buffer[4096];
        const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
        if (n > 0) {
          answered[i] = true;
          continue;
        }
        ++(answered[i] ? result.guessesAnswered : result.guessesClosed);
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
    for (pollfd& p : fds)
      if (p.fd >= 0) ::close(p.fd);
  });
  guesser.join();
  stop = true;
  player.join();
  result.hostCpuMs = static_cast<double>(HostCpuNs(mainThread) - cpuBefore) / 1e6;
  host.Stop();
  ExchangeOnce(port, right);  // the listen loop sees the stop at its next accept
  serving.join();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  g_enginePath = argc > 1 ? argv[1] : platform::GetModuleFolder() + "/../tests/p2pcore.so";
  if (::access(g_enginePath.c_str(), R_OK) != 0) {
    std::fprintf(stderr, "bench_password: no engine plug-in at %s (give its path)\n", g_enginePath.c_str());
    return 1;
  }
  char pattern[] = "/tmp/bench_password.XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const std::string root = pattern;
  std::filesystem::create_directories(root + "/xdg/corbelix/zentocx3");
  std::filesystem::create_directories(root + "/run");
  std::filesystem::create_directories(root + "/logs");
  std::filesystem::permissions(root + "/run", std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  ::setenv("XDG_CONFIG_DIRS", (root + "/xdg").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
  ::setenv("LOGS_DIRECTORY", (root + "/logs").c_str(), 1);
  const std::string mainThread = std::to_string(::syscall(SYS_gettid));

  const std::string yescrypt = MakePasswordSetting(kPassword);
  std::printf("one check, median of 20, us:\n");
  const AccessPassword old(OldSetting()), modern(yescrypt);
  std::printf("  %-34s %10.1f   (baseline)\n", "sha256$ (old form)", MedianMicros(20, [&] { old.Matches("guess"); }));
  const double hashed = MedianMicros(20, [&] { modern.Matches("guess"); });
  std::printf("  %-34s %10.1f   %s\n", "$y$ yescrypt, a guess", hashed, yescrypt.substr(0, 7).c_str());
  modern.Matches(kPassword);
  std::printf("  %-34s %10.1f\n", "$y$ yescrypt, the known password",
              MedianMicros(20, [&] { modern.QuickMatch(kPassword); }));

  struct Case {
    const char* name;
    std::string setting;
    CPasswordLimiter::Options limits;
  };
  CPasswordLimiter::Options open;
  open.perSecond = 1e6;
  open.burst = 1000000;
  const Case cases[] = {
      {"sha256$ (old form), limiter", OldSetting(), {}},
      {"$y$, limiter before the hash", yescrypt, {}},
      {"$y$, every guess hashed", yescrypt, open},
  };
  std::printf("\n%d wrong-password connections at once for %lld s; a player polls every %lld ms with the right one\n",
              kGuesses, static_cast<long long>(kFloodTime.count()), static_cast<long long>(kPollEvery.count()));
  std::printf("%-32s %8s %9s %9s %9s %8s %9s %8s %12s\n", "case", "player", "p50 us", "p99 us", "max us", "failed",
              "answered", "closed", "host CPU ms");
  for (const Case& c : cases) {
    const FloodResult r = Flood(c.setting, c.limits, root, mainThread);
    std::printf("%-32s %8zu %9.0f %9.0f %9.0f %8d %9d %8d %12.0f\n", c.name, r.playerUs.size(),
                Percentile(r.playerUs, 0.5), Percentile(r.playerUs, 0.99), Percentile(r.playerUs, 1.0),
                r.playerFailures, r.guessesAnswered, r.guessesClosed, r.hostCpuMs);
  }
  std::error_code error;
  std::filesystem::remove_all(root, error);
  return 0;
}
