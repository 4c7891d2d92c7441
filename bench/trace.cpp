// Cost of a trace call when no sink is installed (the normal case), beside a
// loop that does the same work with no trace call at all.
#include <chrono>
#include <cstdio>

#include "platform/TraceLog.h"

namespace {

volatile unsigned g_sink;

template <class F>
double NanosPerCall(F body, unsigned n) {
  const auto start = std::chrono::steady_clock::now();
  for (unsigned i = 0; i < n; ++i) body(i);
  const auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(end - start).count() / n;
}

}  // namespace

int main() {
  constexpr unsigned kCalls = 200'000'000;
  const double baseline = NanosPerCall([](unsigned i) { g_sink = i; }, kCalls);
  const double traced = NanosPerCall(
      [](unsigned i) {
        g_sink = i;
        TraceLog("NotifyCoreEvent streamid:%d event:%d str:%s\n", static_cast<int>(i), 16, "Buffer 45%");
      },
      kCalls);
  std::printf("trace without sink: %.3f ns/call   baseline loop: %.3f ns/call   extra: %.3f ns\n", traced,
              baseline, traced - baseline);

  TraceSink sink(nullptr, TraceSink::kTimePrefix | TraceSink::kThreadPrefix);
  g_traceSink = &sink;
  const double withSink = NanosPerCall([](unsigned i) { TraceLog("StartStream %d.\n", static_cast<int>(i)); },
                                       2'000'000);
  g_traceSink = nullptr;
  std::printf("trace into a sink (formatting, no output): %.1f ns/call\n", withSink);
  return 0;
}
