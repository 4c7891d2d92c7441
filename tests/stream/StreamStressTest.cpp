// Engine threads send events while callers start, poll, query and stop
// streams and the idle check runs. Every event sent to a stream while it is
// live arrives exactly once and in order; none arrives after its stream
// stopped.
#include <array>
#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "tests/stream/StreamFixture.h"

using namespace std::chrono_literals;

namespace {

constexpr int kSenders = 16;
constexpr int kCallers = 8;
constexpr int kLivesPerCaller = 25;
constexpr uint32_t kEventsPerSenderAndLife = 40;  // bounds the queues, as polling players would

// One caller's current stream, shared with the senders. A sender enters by
// raising `users` and re-reading `id`; the caller leaves by clearing `id`
// and waiting for `users` to drop, so afterwards no send is in flight.
struct Slot {
  std::atomic<ULONG> id{0};
  std::atomic<int> users{0};
  std::array<uint32_t, kSenders> sent{};  // written by sender i only while inside
};

}  // namespace

TEST_F(StreamTest, EventsSurviveConcurrentStartsPollsAndStops) {
  auto options = Defaults();
  options.checkPeriod = 1ms;  // the idle check runs all the time; the 30 s limit stops nothing
  auto svr = Make(options);
  std::array<Slot, kCallers> slots;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> eventsSent{0};

  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      std::minstd_rand rng(s);
      while (!done) {
        Slot& slot = slots[rng() % kCallers];
        const ULONG id = slot.id.load();
        if (!id) continue;
        ++slot.users;
        if (slot.id.load() == id && slot.sent[s] < kEventsPerSenderAndLife) {
          const std::string text = std::to_string(s) + ":" + std::to_string(slot.sent[s]++);
          svr->NotifyCoreEvent(zentcore::kEventText, reinterpret_cast<uintptr_t>(text.data()), text.size(), 0, id);
          ++eventsSent;
        }
        --slot.users;
        std::this_thread::yield();
      }
    });
  }

  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      Slot& slot = slots[c];
      for (int life = 0; life < kLivesPerCaller; ++life) {
        ULONG id = 0;
        if (svr->StartStream(nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0, &id) != S_OK) {
          ++failures;
          continue;
        }
        slot.sent.fill(0);
        slot.id = id;
        std::array<uint32_t, kSenders> seen{};
        auto drain = [&] {
          while (true) {
            ULONG code = 0;
            BSTR text = nullptr;
            VARIANT_BOOL more = VARIANT_FALSE;
            svr->GetStreamState(id, &code, &text, &more);
            if (code == 0) return;
            const std::u16string t(text, SysStringLen(text));
            SysFreeString(text);
            const size_t colon = t.find(u':');
            const int sender = std::stoi(std::string(t.begin(), t.begin() + colon));
            const uint32_t seq = std::stoul(std::string(t.begin() + colon + 1, t.end()));
            if (code != 17 || seq != seen[sender]) ++failures;
            seen[sender] = seq + 1;
          }
        };
        for (int poll = 0; poll < 40; ++poll) {
          drain();
          ULONG u;
          ULONGLONG v;
          double d;
          svr->GetNetInfo(id, &u, &u, &u, &v, &v, &d);
          svr->NotifyPlayState(id, 1 + poll % 3);
          std::this_thread::yield();
        }
        slot.id = 0;
        while (slot.users.load() != 0) std::this_thread::yield();
        drain();
        for (int s = 0; s < kSenders; ++s)
          if (seen[s] != slot.sent[s]) ++failures;  // something sent while live went missing
        svr->StopStream(id);
        // Late events for a stopped stream leave nothing.
        const char late[] = "late";
        svr->NotifyCoreEvent(zentcore::kEventText, reinterpret_cast<uintptr_t>(late), 4, 0, id);
        ULONG code = 99;
        svr->GetStreamState(id, &code, nullptr, nullptr);
        if (code != 0) ++failures;
      }
    });
  }
  for (auto& t : callers) t.join();
  done = true;
  for (auto& t : senders) t.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(eventsSent.load(), 0u);
  EXPECT_EQ(fake::Engine().InstanceCount(), static_cast<size_t>(kCallers * kLivesPerCaller));
  for (size_t i = 0; i < fake::Engine().InstanceCount(); ++i) EXPECT_TRUE(fake::Engine().GetRecord(i).released);
}
