// Engine events into running streams, drained by pollers with GetStreamState:
// events/s delivered and the time from NotifyCoreEvent to delivery, beside
// the same producers and consumers on a bare std::mutex + std::deque.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Module.h"
#include "stream/ZentStreamSvr.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPollers = 4;
constexpr int64_t kMaxInFlight = 1024;  // per stream: producers wait, as a polled queue would stay short
constexpr auto kRunTime = std::chrono::milliseconds(1000);

// A stamp is taken on a producer thread and subtracted on a poller thread, so both must read this
// one clock; being steady, it does not jump when the wall time is set.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Result {
  double eventsPerSecond;
  double p50us;
  double p99us;
};

// The queue under test: Send from producers, Take from one poller per stream.
struct Channel {
  virtual ~Channel() = default;
  virtual void Send(int stream, int64_t stamp) = 0;
  // Returns false at once when nothing waits, leaving the stamp unset; Run then yields and asks
  // again.
  virtual bool Take(int stream, int64_t* stamp) = 0;
};

// Runs the producers and one poller per stream against the channel for kRunTime. Throughput comes
// from the taken counters, latency from the stamps that travel through the queue.
Result Run(Channel& channel, int producers) {
  std::atomic<int64_t> sent[kPollers] = {};
  std::atomic<int64_t> taken[kPollers] = {};
  std::atomic<bool> stop{false};
  std::vector<std::vector<int64_t>> latencies(kPollers);

  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      int stream = p % kPollers;
      while (!stop) {
        // Stepping on before the check means a full stream does not hold a producer up: after its
        // yield it tries the next one. Producer 0 sends first to stream 1, then 2, 3, 0.
        stream = (stream + 1) % kPollers;
        // A soft limit: several producers can pass this check together, and each then adds one
        // item.
        if (sent[stream] - taken[stream] >= kMaxInFlight) {
          std::this_thread::yield();
          continue;
        }
        // Counted before the send, so a poller cannot count an item as taken before it counts as
        // sent.
        ++sent[stream];
        channel.Send(stream, NowNs());
      }
    });
  }
  for (int c = 0; c < kPollers; ++c) {
    threads.emplace_back([&, c] {
      latencies[c].reserve(1 << 22);
      int64_t stamp;
      while (!stop) {
        if (!channel.Take(c, &stamp)) {
          std::this_thread::yield();
          continue;
        }
        ++taken[c];
        // Samples stop at the reserved capacity (at least 4,194,304), so push_back never
        // reallocates in the middle of a measurement; later items still count as taken.
        if (latencies[c].size() < latencies[c].capacity()) latencies[c].push_back(NowNs() - stamp);
      }
    });
  }
  const auto start = Clock::now();
  std::this_thread::sleep_for(kRunTime);
  int64_t delivered = 0;
  // Summed before the stop, so the time to join the threads stays out of the rate.
  for (auto& t : taken) delivered += t.load();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  // The latency vectors have no lock; they may be read only once their pollers have ended.
  for (auto& t : threads) t.join();

  std::vector<int64_t> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  // Picks the sample at the rounded-down rank and turns ns into us: with 1,000 samples p99 is
  // index 989 (0.99 * 999 = 989.01). No samples give 0.
  auto pct = [&](double q) { return all.empty() ? 0.0 : all[static_cast<size_t>(q * (all.size() - 1))] / 1000.0; };
  return {delivered / seconds, pct(0.50), pct(0.99)};
}

// The stream object with one stream per poller; events carry their send time
// as text (event 0x625), as an engine's texts would.
class SvrChannel final : public Channel {
 public:
  explicit SvrChannel(CZentStreamSvr* svr) : svr_(svr) {
    for (ULONG& id : ids_) svr_->StartStream(nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0, &id);
  }
  ~SvrChannel() override {
    for (ULONG id : ids_) svr_->StopStream(id);
  }
  void Send(int stream, int64_t stamp) override {
    char text[24];
    const int n = std::snprintf(text, sizeof text, "%lld", static_cast<long long>(stamp));
    // The text lives on this stack frame, so the pointer holds only until Send returns.
    svr_->NotifyCoreEvent(zentcore::kEventText, reinterpret_cast<uintptr_t>(text), n, 0, ids_[stream]);
  }
  bool Take(int stream, int64_t* stamp) override {
    ULONG code = 0;
    BSTR text = nullptr;
    VARIANT_BOOL more;
    svr_->GetStreamState(ids_[stream], &code, &text, &more);
    if (code == 0) return false;
    int64_t v = 0;
    // Rebuilds the stamp digit by digit: "125" gives 1, 12, 125. Only digits are expected, no
    // sign.
    for (uint32_t i = 0; i < SysStringLen(text); ++i) v = v * 10 + (text[i] - u'0');
    SysFreeString(text);
    *stamp = v;
    return true;
  }
  bool Ready() const { return ids_[kPollers - 1] != 0; }

 private:
  CZentStreamSvr* const svr_;
  ULONG ids_[kPollers] = {};
};

// The baseline: the same items (a code and a UTF-16 text) on a mutex and deques.
class DequeChannel final : public Channel {
 public:
  void Send(int stream, int64_t stamp) override {
    char text[24];
    const int n = std::snprintf(text, sizeof text, "%lld", static_cast<long long>(stamp));
    // Widened before the lock is taken, so the allocation does not lengthen the time others wait.
    std::u16string wide(text, text + n);
    std::lock_guard<std::mutex> lock(mutex_);
    queues_[stream].push_back(std::move(wide));
  }
  bool Take(int stream, int64_t* stamp) override {
    // Declared outside the locked block, so the digits are parsed after the mutex is free.
    std::u16string text;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (queues_[stream].empty()) return false;
      text = std::move(queues_[stream].front());
      queues_[stream].pop_front();
    }
    int64_t v = 0;
    for (char16_t c : text) v = v * 10 + (c - u'0');
    *stamp = v;
    return true;
  }

 private:
  // One mutex guards all the queues, so traffic on different streams contends too.
  std::mutex mutex_;
  std::deque<std::u16string> queues_[kPollers];
};

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  CZentStreamSvr::Options options;
  options.enginePath = argc > 1 ? argv[1] : platform::GetModuleFolder() + "/../tests/p2pcore.so";
  CZentStreamSvr* svr = CZentStreamSvr::Create(options);
  VARIANT_BOOL canWork = VARIANT_FALSE;
  svr->CanWork(&canWork);
  if (!canWork) {
    std::fprintf(stderr, "bench_events: no engine plug-in at %s (give its path)\n", options.enginePath.c_str());
    return 1;
  }

  std::printf("%-10s %-9s %14s %10s %10s\n", "producers", "queue", "events/s", "p50 us", "p99 us");
  bool goalMet = true;
  for (int producers : {1, 4, 16}) {
    // Fresh channels for each producer count; the streams stop at the end of the pass, before svr
    // is released below.
    SvrChannel streams(svr);
    DequeChannel baseline;
    const Result a = Run(streams, producers);
    const Result b = Run(baseline, producers);
    std::printf("%-10d %-9s %14.0f %10.1f %10.1f\n", producers, "stream", a.eventsPerSecond, a.p50us, a.p99us);
    std::printf("%-10d %-9s %14.0f %10.1f %10.1f   (ratio %.2fx)\n", producers, "baseline", b.eventsPerSecond,
                b.p50us, b.p99us, b.eventsPerSecond / a.eventsPerSecond);
    // At 2.5 M events/s for the baseline and 1 M for the streams the goal is missed; at exactly
    // twice it still holds.
    if (b.eventsPerSecond > 2 * a.eventsPerSecond) goalMet = false;
    if (producers == 4 && a.eventsPerSecond < 1e6) goalMet = false;
  }
  std::printf("goal (>= 1 M events/s with 4 producers, within 2x of baseline): %s\n", goalMet ? "met" : "missed");
  svr->Release();
  // A missed goal shows only in the printed line; the exit code is 1 only when the engine cannot
  // work.
  return 0;
}
