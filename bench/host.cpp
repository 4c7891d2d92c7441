// The host as users meet it: time from process start to the published port,
// resident memory idle and with 1, 50 and 1,000 idle streams (fake engine),
// calls per second through the SOAP door, and the time to stop 1,000
// streams; then the same host with the HTTP engine: resident memory,
// descriptors and threads idle and at 10, 100 and 1,000 idle VOD streams
// of a local origin, and the time to stop them beside the fake engine's;
// last, resident memory after 5,000 HTTP stream starts and stops beside
// that after the first.
//
// Runs the real executable from a private folder (a copy with the fake
// engine beside it) with private runtime and settings folders.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/ServiceHost.h"
#include "host/ZentStreamMarshal.h"
#include "platform/ClassObjects.h"
#include "platform/Door.h"
#include "platform/Module.h"
#include "stream/ZentStreamLib.h"
#include "tests/engines/p2pcore/TestServer.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {


// Stops streams 1 to `count` through SOAP; the time it took, in ms.
double StopAll(bench::SoapClient& soap, int count) {
  const auto t = Clock::now();
  for (int id = 1; id <= count; ++id)
    soap.Call("<ns:stopStream><pwd></pwd><nStreamID>" + std::to_string(id) + "</nStreamID></ns:stopStream>");
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Starts a VOD stream of `url` and stops it again; false when it did not start.
bool StartAndStop(bench::SoapClient& soap, const std::string& url) {
  const std::string reply =
      soap.Call("<ns:startStream><pwd></pwd><pStreamInfo><strMovieURL>" + url + "</strMovieURL></pStreamInfo></ns:startStream>");
  const size_t at = reply.find("<nStreamID>");
  if (reply.find("<result>0</result>") == std::string::npos || at == std::string::npos) return false;
  const std::string id = reply.substr(at + 11, reply.find('<', at + 11) - at - 11);
  soap.Call("<ns:stopStream><pwd></pwd><nStreamID>" + id + "</nStreamID></ns:stopStream>");
  return true;
}

// Runs `work` (until a deadline one second ahead) in `clients` processes of
// their own and adds up the calls they made.
template <class Work>
long CallsPerSecond(int clients, Work work) {
  int pipes[2];
  if (::pipe(pipes) != 0) return -1;
  const auto until = Clock::now() + std::chrono::seconds(1);
  for (int c = 0; c < clients; ++c) {
    if (::fork() == 0) {
      const long calls = work(until);
      (void)!::write(pipes[1], &calls, sizeof calls);
      ::_exit(0);
    }
  }
  long total = 0;
  for (int c = 0; c < clients; ++c) {
    long calls = 0;
    if (::read(pipes[0], &calls, sizeof calls) == sizeof calls) total += calls;
    ::wait(nullptr);
  }
  ::close(pipes[0]);
  ::close(pipes[1]);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path here = platform::GetModuleFolder();
  const fs::path exe = argc > 1 ? fs::path(argv[1]) : here / ".." / "bin" / "zentstream";
  const fs::path engine = argc > 2 ? fs::path(argv[2]) : here / ".." / "tests" / "p2pcore.so";
  bench::ServiceHost h = bench::PrepareService("host", exe, engine);

  std::vector<double> starts;
  for (int i = 0; i < 5; ++i) {
    starts.push_back(bench::StartService(h));
    if (i < 4) bench::StopService(h);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::sort(starts.begin(), starts.end());
  std::printf("start to published port: median %.1f ms (min %.1f, max %.1f)   goal <= 50 ms: %s\n", starts[2],
              starts[0], starts[4], starts[2] <= 50 ? "met" : "missed");

  const int port = bench::ReadPort(h);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long idle = bench::RssKiB(h.pid);
  std::printf("resident memory idle: %ld KiB   goal <= 8192 KiB: %s\n", idle, idle <= 8192 ? "met" : "missed");
  bench::SoapClient soap(port);
  int streams = 0;
  for (int target : {1, 50, 1000}) {
    while (streams < target) {
      soap.Call("<ns:startStream><pwd></pwd><pStreamInfo><strMovieURL>http://m/" + std::to_string(streams) +
                "</strMovieURL></pStreamInfo></ns:startStream>");
      ++streams;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long rss = bench::RssKiB(h.pid);
    const double perStream = static_cast<double>(rss - idle) / target;
    std::printf("resident memory with %4d idle streams: %ld KiB (%.1f KiB per stream)   goal <= 64 KiB: %s\n", target,
                rss, perStream, perStream <= 64 ? "met" : "missed");
  }

  // Calls per second for one query through each door, from 1 and 8 client processes.
  ::setenv("XDG_RUNTIME_DIR", h.runtime.c_str(), 1);
  auto door = [](Clock::time_point until) {
    InstallDoor();
    RegisterZentStreamMarshal();
    void* object = nullptr;
    long calls = 0;
    if (FAILED(CoCreateInstance(CLSID_ZentStreamSvr, nullptr, CLSCTX_LOCAL_SERVER, IID_IZentStreamSvr, &object)))
      return calls;
    auto* svr = static_cast<IZentStreamSvr*>(object);
    ULONG u;
    ULONGLONG v;
    double d;
    for (; Clock::now() < until; ++calls) svr->GetNetInfo(1, &u, &u, &u, &v, &v, &d);
    svr->Release();
    return calls;
  };
  auto soapCalls = [port](Clock::time_point until) {
    bench::SoapClient s(port);
    long calls = 0;
    for (; Clock::now() < until; ++calls)
      s.Call("<ns:getStreamNetInfo><pwd></pwd><nStreamID>1</nStreamID></ns:getStreamNetInfo>");
    return calls;
  };
  for (int clients : {1, 8})
    std::printf("door GetNetInfo from %d client process(es): %ld calls/s\n", clients, CallsPerSecond(clients, door));
  for (int clients : {1, 8})
    std::printf("SOAP getStreamNetInfo from %d client process(es): %ld calls/s\n", clients,
                CallsPerSecond(clients, soapCalls));

  const double fakeStop = StopAll(soap, streams);
  std::printf("stopping %d idle streams (fake engine): %.0f ms\n", streams, fakeStop);
  bench::StopService(h);
  fs::remove_all(h.root);

  // The HTTP engine, with idle VOD streams of a local origin.
  const fs::path httpEngine = argc > 3 ? fs::path(argv[3]) : here / ".." / "bin" / "p2pcore.so";
  bench::ServiceHost hh = bench::PrepareService("host", exe, httpEngine);
  httptest::CTestServer origin;
  const std::string movie(64 * 1024, 'm');
  origin.Serve("/movie.ts", movie);
  if (bench::StartService(hh) < 0) return 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long httpIdle = bench::RssKiB(hh.pid), idleFds = bench::ProcEntries(hh.pid, "fd"), idleThreads = bench::ProcEntries(hh.pid, "task");
  std::printf("HTTP engine: resident idle %ld KiB (fake engine %ld KiB; goal <= 9216 KiB: %s), %ld descriptors, %ld threads\n",
              httpIdle, idle, httpIdle <= 9216 ? "met" : "missed", idleFds, idleThreads);
  bench::SoapClient httpSoap(bench::ReadPort(hh));
  int httpStreams = 0;
  for (int target : {10, 100, 1000}) {
    while (httpStreams < target) {
      const std::string reply = httpSoap.Call("<ns:startStream><pwd></pwd><pStreamInfo><strMovieURL>" +
                                              origin.Url("/movie.ts") + "</strMovieURL></pStreamInfo></ns:startStream>");
      if (reply.find("<result>0</result>") == std::string::npos) {
        std::fprintf(stderr, "bench_host: stream %d did not start\n", httpStreams + 1);
        return 1;
      }
      ++httpStreams;
    }
    // Idle: every download done (the origin has answered them all).
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (origin.Hits("/movie.ts") < target && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long rss = bench::RssKiB(hh.pid), fds = bench::ProcEntries(hh.pid, "fd"), threads = bench::ProcEntries(hh.pid, "task");
    const double kib = static_cast<double>(rss - httpIdle) / target, perFd = static_cast<double>(fds - idleFds) / target;
    std::printf("HTTP engine, %4d idle VOD streams: resident %ld KiB (%.1f KiB per stream; goal <= 16: %s), "
                "%ld descriptors (%.2f per stream; goal <= 3: %s), %ld threads (goal <= 64: %s)\n",
                target, rss, kib, kib <= 16 ? "met" : "missed", fds, perFd, perFd <= 3 ? "met" : "missed", threads,
                threads <= 64 ? "met" : "missed");
  }
  const double httpStop = StopAll(httpSoap, httpStreams);
  std::printf("stopping %d idle streams (HTTP engine): %.0f ms, %.2fx the fake engine's (goal <= 3x: %s)\n",
              httpStreams, httpStop, httpStop / fakeStop, httpStop <= 3 * fakeStop ? "met" : "missed");
  bench::StopService(hh);
  fs::remove_all(hh.root);

  // Streams started and stopped one after another on a fresh host: the
  // first cycle sets the engine up (curl and its TLS library, the loop and
  // event threads) and is the baseline; after it nothing may stay behind.
  // Each figure is read after the trim that follows a stop (within 1 s).
  constexpr int kCycles = 5000;
  constexpr long kCreepGoalKiB = 1024;
  bench::ServiceHost hc = bench::PrepareService("host", exe, httpEngine);
  if (bench::StartService(hc) < 0) return 1;
  bench::SoapClient churnSoap(bench::ReadPort(hc));
  const std::string url = origin.Url("/movie.ts");
  const auto settle = std::chrono::milliseconds(1500);
  const long churnIdle = bench::RssKiB(hc.pid);
  if (!StartAndStop(churnSoap, url)) {
    std::fprintf(stderr, "bench_host: churn stream 1 did not start\n");
    return 1;
  }
  std::this_thread::sleep_for(settle);
  const long first = bench::RssKiB(hc.pid);
  const auto churnStart = Clock::now();
  for (int cycle = 2; cycle <= kCycles; ++cycle) {
    if (!StartAndStop(churnSoap, url)) {
      std::fprintf(stderr, "bench_host: churn stream %d did not start\n", cycle);
      return 1;
    }
  }
  const double churnSeconds = std::chrono::duration<double>(Clock::now() - churnStart).count();
  std::this_thread::sleep_for(settle);
  const long after = bench::RssKiB(hc.pid);
  std::printf("HTTP engine, %d stream starts and stops: resident %ld KiB after the first, %ld KiB after the last "
              "(%+ld KiB, %.2f KiB per cycle; idle before %ld KiB; %.1f s)   goal within %ld KiB: %s\n",
              kCycles, first, after, after - first, static_cast<double>(after - first) / (kCycles - 1), churnIdle,
              churnSeconds, kCreepGoalKiB, after - first <= kCreepGoalKiB ? "met" : "missed");
  bench::StopService(hc);
  fs::remove_all(hc.root);
  return 0;
}
