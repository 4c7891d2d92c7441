// Our SOAP server host answering getStreamState on a running stream, beside
// a bare gSOAP service with the same settings (the echo) and a raw TCP
// ping-pong of the same message sizes: requests/s and latency at 1, 3, 16 and
// 64 keep-alive clients, and at 3 and 16 beside 3 idle keep-alive connections
// (a player page that keeps its connection, three tabs). The three servers
// take turns round by round, and each figure is the median over the rounds.
#include <netinet/in.h>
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
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "EchoServer.h"
#include "LoadClient.h"
#include "RawServer.h"
#include "platform/Module.h"
#include "soap/WSServer.h"
#include "stream/ZentStreamSvr.h"

namespace {

constexpr int kMaxKeepAlive = 100;  // what both SOAP hosts allow on one connection
constexpr unsigned kWorkers = 3;

std::string g_enginePath;

IZentStreamSvr* MakeStreamObject() {
  CZentStreamSvr::Options options;
  options.enginePath = g_enginePath;
  return CZentStreamSvr::Create(options);
}

std::string Envelope(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
         "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:ns=\"urn:ZentStream\">"
         "<SOAP-ENV:Body>" +
         body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

size_t BodySize(const std::string& response) {
  const size_t head = response.find("\r\n\r\n");
  return head == std::string::npos ? 0 : response.size() - head - 4;
}

// The text of the first <name>...</name> in `xml`, empty when absent.
std::string ElementText(const std::string& xml, const std::string& name) {
  const size_t open = xml.find("<" + name + ">");
  if (open == std::string::npos) return std::string();
  const size_t start = open + name.size() + 2;
  const size_t close = xml.find("</" + name + ">", start);
  return close == std::string::npos ? std::string() : xml.substr(start, close - start);
}

int FreePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  if (s >= 0) ::close(s);
  return port;
}

void Poke(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::close(s);
}

// Settings with no password and a runtime folder of our own, so the run
// touches neither the machine's settings nor its published port.
bool PrepareEnvironment(std::filesystem::path* root) {
  char pattern[] = "/tmp/bench_soap.XXXXXX";
  if (!::mkdtemp(pattern)) return false;
  *root = pattern;
  const std::filesystem::path config = *root / "xdg";
  const std::filesystem::path runtime = *root / "run";
  std::error_code error;
  std::filesystem::create_directories(config / "corbelix" / "zentocx3", error);
  if (error || ::mkdir(runtime.c_str(), 0700) != 0) return false;
  std::ofstream(config / "corbelix" / "zentocx3" / "zentocx.ini") << "[service]\n";
  ::setenv("XDG_CONFIG_DIRS", config.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  return true;
}

// CPU time in ns that this process's threads of each name have had, from
// the kernel's per-thread scheduler statistics; `skip` (the main thread, which
// runs the clients' bookkeeping) is left out. Less sensitive than req/s to a
// machine that drifts.
std::map<std::string, uint64_t> CpuByThreadName(const std::string& skip) {
  std::map<std::string, uint64_t> totals;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    if (entry.path().filename() == skip) continue;
    std::string name;
    uint64_t ns = 0;
    std::ifstream(entry.path() / "comm") >> name;
    std::ifstream(entry.path() / "schedstat") >> ns;
    totals[name] += ns;
  }
  return totals;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

enum Server { kOurs, kEcho, kRaw, kServers };
const char* const kServerNames[kServers] = {"ours", "echo", "raw"};
// Thread names of each server (the bench names its own; our host's threads
// keep the program's name, `kOurs` is filled in at start).
std::vector<std::string> g_threadNames[kServers] = {{}, {"echo-worker", "echo-listen"}, {"raw-worker", "raw-listen"}};

struct Cell {
  std::vector<LoadResult> rounds;
  double Rate() const { return Pick(&LoadResult::requestsPerSecond); }
  double P50() const { return Pick(&LoadResult::p50us); }
  double P99() const { return Pick(&LoadResult::p99us); }
  double Cpu() const { return Pick(&LoadResult::serverCpuUs); }
  double Pick(double LoadResult::*field) const {
    std::vector<double> values;
    for (const LoadResult& r : rounds) values.push_back(r.*field);
    return Median(values);
  }
  uint64_t Sum(uint64_t LoadResult::*field) const {
    uint64_t total = 0;
    for (const LoadResult& r : rounds) total += r.*field;
    return total;
  }
};

void Usage() {
  std::fprintf(stderr,
               "usage: bench_soap [ENGINE] [--seconds S] [--rounds N] [--clients A,B,...] [--idle K]\n"
               "                  [--only ours|echo|raw]\n"
               "  ENGINE defaults to the fake p2pcore.so of the build's tests folder; --idle 0 leaves out\n"
               "  the runs beside K idle connections (3 by default, at 3 and 16 clients)\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  g_enginePath = platform::GetModuleFolder() + "/../tests/p2pcore.so";
  double seconds = 0.8;
  int rounds = 3;
  std::vector<int> clientCounts = {1, 3, 16, 64};
  int idle = 3;
  int only = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--seconds" && hasValue) {
      seconds = std::atof(argv[++i]);
    } else if (arg == "--rounds" && hasValue) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--clients" && hasValue) {
      clientCounts.clear();
      for (const char* p = argv[++i]; *p;) {
        clientCounts.push_back(std::max(1, std::atoi(p)));
        p = std::strchr(p, ',');
        if (!p) break;
        ++p;
      }
    } else if (arg == "--idle" && hasValue) {
      idle = std::max(0, std::atoi(argv[++i]));
    } else if (arg == "--only" && hasValue) {
      const std::string name = argv[++i];
      for (int s = 0; s < kServers; ++s)
        if (name == kServerNames[s]) only = s;
      if (only < 0) return Usage(), 2;
    } else if (!arg.empty() && arg[0] != '-') {
      g_enginePath = arg;
    } else {
      return Usage(), 2;
    }
  }
  if (::access(g_enginePath.c_str(), R_OK) != 0) {
    std::fprintf(stderr, "bench_soap: no engine plug-in at %s (give its path)\n", g_enginePath.c_str());
    return 1;
  }
  {
    std::string name;
    std::ifstream("/proc/self/comm") >> name;
    g_threadNames[kOurs] = {name};
  }
  const std::string mainThread = std::to_string(::syscall(SYS_gettid));
  std::filesystem::path root;
  if (!PrepareEnvironment(&root)) {
    std::fprintf(stderr, "bench_soap: cannot make the settings and runtime folders\n");
    return 1;
  }

  // Our host, as the service runs it but on a free port and its own port block.
  CWSServer::Options options;
  options.firstPort = FreePort();
  options.portBlockName = "ZentBenchSoap";
  options.createStreamObject = &MakeStreamObject;
  CWSServer ours(options);
  std::atomic<bool> oursEnded{false};
  std::thread oursThread([&] {
    ours.Run();
    oursEnded = true;
  });
  while (!ours.IsRunning() && !oursEnded) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const int oursPort = ours.Port();
  // Every way out after this point stops our host first.
  auto finish = [&](int status) {
    ours.Stop();
    Poke(oursPort);  // the listen loop sees the stop at its next accept
    oursThread.join();
    std::error_code error;
    std::filesystem::remove_all(root, error);
    return status;
  };
  if (oursEnded) {
    std::fprintf(stderr, "bench_soap: our server host did not start\n");
    return finish(1);
  }

  const std::string startReply = ExchangeOnce(
      oursPort, HttpPost(Envelope("<ns:startStream><pwd></pwd><pStreamInfo><strNat>bench</strNat></pStreamInfo>"
                                  "</ns:startStream>")));
  const std::string streamId = ElementText(startReply, "nStreamID");
  if (ElementText(startReply, "result") != "0" || streamId.empty() || streamId == "0") {
    std::fprintf(stderr, "bench_soap: startStream failed:\n%s\n", startReply.c_str());
    return finish(1);
  }
  const std::string request = HttpPost(
      Envelope("<ns:getStreamState><pwd></pwd><nStreamID>" + streamId + "</nStreamID></ns:getStreamState>"));
  // Whatever the start queued is read off first: the runs see an empty queue.
  std::string oursReply;
  for (int i = 0; i < 1000; ++i) {
    oursReply = ExchangeOnce(oursPort, request);
    if (oursReply.empty() || oursReply.find("<ssl></ssl>") != std::string::npos) break;
  }
  if (ElementText(oursReply, "result") != "0") {
    std::fprintf(stderr, "bench_soap: getStreamState failed:\n%s\n", oursReply.c_str());
    return finish(1);
  }

  EchoServer echo;
  if (!echo.Start()) {
    std::fprintf(stderr, "bench_soap: the echo service cannot bind\n");
    return finish(1);
  }
  const std::string echoReply = ExchangeOnce(echo.Port(), request);
  if (ElementText(echoReply, "result") != "0") {
    std::fprintf(stderr, "bench_soap: the echo service answered:\n%s\n", echoReply.c_str());
    return finish(1);
  }

  // The raw server answers with our bytes; its last answer on a connection
  // says "close", padded to the same size.
  std::string rawLast = oursReply;
  if (const size_t at = rawLast.find("Connection: keep-alive"); at != std::string::npos)
    rawLast.replace(at, std::strlen("Connection: keep-alive"), "Connection: close     ");
  RawServer raw(request.size(), oursReply, rawLast, kMaxKeepAlive, kWorkers);
  if (!raw.Start()) {
    std::fprintf(stderr, "bench_soap: the raw server cannot bind\n");
    return finish(1);
  }
  const int ports[kServers] = {oursPort, echo.Port(), raw.Port()};
  const std::string replies[kServers] = {oursReply, echoReply, ExchangeOnce(raw.Port(), request)};

  std::printf("messages, bytes on the wire (HTTP head + body):\n");
  std::printf("  %-5s %9s %10s %14s\n", "", "request", "response", "response body");
  for (int s = 0; s < kServers; ++s)
    std::printf("  %-5s %9zu %10zu %14zu\n", kServerNames[s], request.size(), replies[s].size(), BodySize(replies[s]));
  std::printf("  our response and the echo's are %s\n",
              BodySize(oursReply) == BodySize(echoReply) && oursReply.substr(oursReply.find("\r\n\r\n")) ==
                                                                  echoReply.substr(echoReply.find("\r\n\r\n"))
                  ? "byte-identical bodies"
                  : "different bodies");

  std::printf("keep-alive, requests on one connection until the server says close:\n");
  for (int s = 0; s < kServers; ++s) {
    std::string last;
    const int count = RequestsUntilClose(ports[s], request, 10 * kMaxKeepAlive, &last);
    std::printf("  %-5s %4d   last response %zu bytes\n", kServerNames[s], count, last.size());
  }

  const auto runTime = std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  for (int s = 0; s < kServers; ++s)
    if (only < 0 || only == s) RunLoad(ports[s], request, 3, std::chrono::milliseconds(200));  // warm-up

  struct Case {
    int clients;
    int idle;
  };
  std::vector<Case> cases;
  for (int clients : clientCounts) cases.push_back({clients, 0});
  if (idle > 0)
    for (int clients : clientCounts)
      if (clients == 3 || clients == 16) cases.push_back({clients, idle});
  std::vector<std::vector<Cell>> cells(cases.size(), std::vector<Cell>(kServers));
  for (size_t c = 0; c < cases.size(); ++c) {
    for (int round = 0; round < rounds; ++round) {
      for (int s = 0; s < kServers; ++s) {
        if (only >= 0 && only != s) continue;
        const auto before = CpuByThreadName(mainThread);
        LoadResult result = RunLoad(ports[s], request, cases[c].clients, runTime, cases[c].idle);
        const auto after = CpuByThreadName(mainThread);
        uint64_t cpuNs = 0;
        for (const std::string& name : g_threadNames[s]) {
          const auto a = after.find(name), b = before.find(name);
          if (a != after.end()) cpuNs += a->second - (b != before.end() ? b->second : 0);
        }
        if (result.requests) result.serverCpuUs = cpuNs / 1000.0 / static_cast<double>(result.requests);
        cells[c][s].rounds.push_back(result);
        // Connections the clients just closed end on the server first.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }

  std::printf("\n%d rounds of %.1f s per cell, servers in turn; medians over the rounds; srv CPU: CPU time of the\n"
              "server's threads per request; reconnects and errors: all rounds\n",
              rounds, seconds);
  std::printf("%-8s %-5s %-5s %10s %9s %9s %12s %10s %7s   %s\n", "clients", "idle", "server", "req/s", "p50 us",
              "p99 us", "srv CPU us", "reconnects", "errors", "req/s per round");
  for (size_t c = 0; c < cases.size(); ++c) {
    for (int s = 0; s < kServers; ++s) {
      const Cell& cell = cells[c][s];
      if (cell.rounds.empty()) continue;
      // Connections beyond each client's first, all rounds together.
      const uint64_t reconnects = cell.Sum(&LoadResult::connections) - cell.rounds.size() * cases[c].clients;
      std::printf("%-8d %-5d %-5s %10.0f %9.1f %9.1f %12.1f %10llu %7llu  ", cases[c].clients, cases[c].idle,
                  kServerNames[s],
                  cell.Rate(), cell.P50(), cell.P99(), cell.Cpu(), static_cast<unsigned long long>(reconnects),
                  static_cast<unsigned long long>(cell.Sum(&LoadResult::errors)));
      for (const LoadResult& r : cell.rounds) std::printf(" %.0f", r.requestsPerSecond);
      std::printf("\n");
    }
  }

  auto find = [&](int clients) -> const std::vector<Cell>* {
    for (size_t c = 0; c < cases.size(); ++c)
      if (cases[c].clients == clients && cases[c].idle == 0) return &cells[c];
    return nullptr;
  };
  if (only < 0) {
    std::printf("\n");
    bool rateGoal = true, rateKnown = false;
    for (int clients : {3, 16}) {
      if (const auto* row = find(clients)) {
        const double ratio = (*row)[kOurs].Rate() / (*row)[kEcho].Rate();
        std::printf("ours/echo req/s at %2d clients: %.3fx   (ours/raw %.3fx, echo/raw %.3fx; server CPU per request "
                    "ours/echo %.3fx)\n",
                    clients, ratio, (*row)[kOurs].Rate() / (*row)[kRaw].Rate(), (*row)[kEcho].Rate() / (*row)[kRaw].Rate(),
                    (*row)[kOurs].Cpu() / (*row)[kEcho].Cpu());
        rateGoal = rateGoal && ratio >= 1.0;
        rateKnown = true;
      }
    }
    bool latencyGoal = false, latencyKnown = false;
    if (const auto* row = find(1)) {
      const double ratio = (*row)[kOurs].P50() / (*row)[kEcho].P50();
      std::printf("ours/echo p50 at  1 client:  %.3fx   (ours/raw %.3fx; server CPU per request ours/echo %.3fx)\n",
                  ratio, (*row)[kOurs].P50() / (*row)[kRaw].P50(), (*row)[kOurs].Cpu() / (*row)[kEcho].Cpu());
      latencyGoal = ratio <= 1.1;
      latencyKnown = true;
    }
    bool tailGoal = true, tailKnown = false;
    for (int clients : {16, 64}) {
      if (const auto* row = find(clients)) {
        const double ratio = (*row)[kOurs].P99() / (*row)[kEcho].P99();
        std::printf("ours/echo p99 at %2d clients: %.3fx   (ours %.1f us, echo %.1f us)\n", clients, ratio,
                    (*row)[kOurs].P99(), (*row)[kEcho].P99());
        tailGoal = tailGoal && ratio <= 2.0;
        tailKnown = true;
      }
    }
    if (rateKnown) std::printf("goal ours >= 1.0x echo req/s at 3 and 16 clients: %s\n", rateGoal ? "met" : "missed");
    if (tailKnown) std::printf("goal p99 at 16 and 64 clients within 2x of echo's: %s\n", tailGoal ? "met" : "missed");
    if (latencyKnown)
      std::printf("goal p50 at 1 client within 1.1x of echo's: %s\n", latencyGoal ? "met" : "missed");
  }

  raw.Stop();
  echo.Stop();
  return finish(0);
}
