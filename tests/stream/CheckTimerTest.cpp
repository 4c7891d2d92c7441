// The check-timer loop: idle streams stop, queued posts go out one by one.
#include <atomic>

#include "tests/stream/StreamFixture.h"

using namespace std::chrono_literals;

namespace {

// A wall clock the test moves by hand, and how often it was read.
std::atomic<int64_t> g_seconds{1'800'000'000};
std::atomic<int32_t> g_nanos{0};
std::atomic<int> g_reads{0};
platform::SystemTime TestClock() {
  ++g_reads;
  return {g_seconds.load(), g_nanos.load()};
}

}  // namespace

class CheckTimerTest : public StreamTest {
 protected:
  static CZentStreamSvr::Options Fast() {
    auto options = Defaults();
    options.checkPeriod = 5ms;
    options.postDelay = 60ms;
    options.clock = &TestClock;
    return options;
  }
  static bool Running(CZentStreamSvr*, ULONG id) {
    fake::Record r;
    return fake::Engine().FindRecord(id, &r) && r.stopCalls == 0;
  }
  // Long enough for several ticks of the 5 ms period.
  static void SomeTicks() { std::this_thread::sleep_for(60ms); }
};

TEST_F(CheckTimerTest, IdleRuleAtTheDefaultThirtySeconds) {
  auto svr = Make(Fast());
  g_nanos = 999'999'999;
  const ULONG id = Start(svr.get());
  g_nanos = 0;
  g_seconds += 30;  // 30 s later by the second count: kept
  SomeTicks();
  EXPECT_TRUE(Running(svr.get(), id));
  g_seconds += 1;  // 31 s: stopped at the next tick
  EXPECT_TRUE(WaitFor([&] { return !Running(svr.get(), id); }));
  EXPECT_TRUE(Rec(id).released);
}

TEST_F(CheckTimerTest, EveryPollKeepsAStreamAlive) {
  auto svr = Make(Fast());
  const ULONG first = Start(svr.get());
  using Touch = std::function<void(CZentStreamSvr*, ULONG)>;
  const Touch touches[] = {
      [](CZentStreamSvr* s, ULONG id) { ULONG c; s->GetStreamState(id, &c, nullptr, nullptr); },
      [](CZentStreamSvr* s, ULONG id) { ULONG u; ULONGLONG v; double d; s->GetNetInfo(id, &u, &u, &u, &v, &v, &d); },
      [](CZentStreamSvr* s, ULONG id) { ULONGLONG v; double d; s->GetVodDownInfo(id, &v, &d); },
      [](CZentStreamSvr* s, ULONG id) { ULONG u; s->GetVodFileBitrate(id, &u); },
      [](CZentStreamSvr* s, ULONG id) { VARIANT_BOOL b; s->IsLiveStream(id, &b); },
      [](CZentStreamSvr* s, ULONG id) { ULONGLONG v; s->GetChannelID(id, &v); },
      [](CZentStreamSvr* s, ULONG id) { BSTR b = nullptr; s->GetStreamURL(id, &b); },
      [](CZentStreamSvr* s, ULONG id) { s->NotifyPlayState(id, 1); },
      [](CZentStreamSvr* s, ULONG id) { CComBSTR n(u"a"); s->SetProperty(id, n.get(), n.get()); },
  };
  int i = 0;
  for (const Touch& touch : touches) {
    SCOPED_TRACE(i++);
    g_seconds += 20;
    touch(svr.get(), first);
    g_seconds += 20;  // 40 s since the start, 20 s since the touch
    SomeTicks();
    ASSERT_TRUE(Running(svr.get(), first));
    // Touched again, so that a tick the loop makes while the next round's
    // clock moves never sees more than 20 s since the last poll.
    touch(svr.get(), first);
  }
}

TEST_F(CheckTimerTest, SwitchedOffNothingStopsAndTheLoopEnds) {
  auto svr = Make(Fast());
  ASSERT_TRUE(WaitFor([&] { return svr->IsCheckTimerRunning(); }));
  const ULONG id = Start(svr.get());
  EXPECT_EQ(svr->put_EnableCheckTimer(VARIANT_FALSE), S_OK);
  VARIANT_BOOL on = VARIANT_TRUE;
  EXPECT_EQ(svr->get_EnableCheckTimer(&on), S_OK);
  EXPECT_EQ(on, VARIANT_FALSE);
  EXPECT_TRUE(WaitFor([&] { return !svr->IsCheckTimerRunning(); }));

  g_seconds += 1000;
  ULONG code;
  svr->GetStreamState(999, &code, nullptr, nullptr);  // a lazy start point: stays off
  SomeTicks();
  EXPECT_FALSE(svr->IsCheckTimerRunning());
  EXPECT_TRUE(Running(svr.get(), id));

  // Any non-false value is true; the loop comes back and does its work.
  EXPECT_EQ(svr->put_EnableCheckTimer(1), S_OK);
  EXPECT_EQ(svr->get_EnableCheckTimer(&on), S_OK);
  EXPECT_EQ(on, VARIANT_TRUE);
  EXPECT_TRUE(WaitFor([&] { return !Running(svr.get(), id); }));
  EXPECT_TRUE(svr->IsCheckTimerRunning());
}

TEST_F(CheckTimerTest, PostsGoOutOneDelayApart) {
  auto svr = Make(Fast());
  ASSERT_TRUE(WaitFor([&] { return svr->IsCheckTimerRunning(); }));
  const ULONG id = Start(svr.get());
  const auto armed = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    const std::string url = "http://report/" + std::to_string(i), data = "d" + std::to_string(i);
    // Posts are not states and need no known stream.
    fake::Engine().Emit(id, zentcore::kEventPostData, reinterpret_cast<uintptr_t>(&url),
                        reinterpret_cast<uintptr_t>(&data));
  }
  EXPECT_EQ(Poll(svr.get(), id).code, 0u);
  ASSERT_TRUE(WaitFor([&] { return fake::Engine().Posts().size() == 3; }));
  const std::vector<fake::Post> posts = fake::Engine().Posts();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(posts[i].first, "http://report/" + std::to_string(i));
    EXPECT_EQ(posts[i].second, "d" + std::to_string(i));
    EXPECT_EQ(posts[i].size, 1024u);
  }
  // Lower bounds only: a loaded machine may be late, never early.
  EXPECT_GE(posts[0].at - armed, 55ms);
  EXPECT_GE(posts[1].at - posts[0].at, 55ms);
  EXPECT_GE(posts[2].at - posts[1].at, 55ms);
}

TEST_F(CheckTimerTest, PostsQueuedWhileOffWaitForTheNextArm) {
  auto svr = Make(Fast());
  svr->put_EnableCheckTimer(VARIANT_FALSE);
  ASSERT_TRUE(WaitFor([&] { return !svr->IsCheckTimerRunning(); }));
  const std::string url = "u", data = "d";
  svr->NotifyCoreEvent(zentcore::kEventPostData, reinterpret_cast<uintptr_t>(&url),
                       reinterpret_cast<uintptr_t>(&data), 0, 0);
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(fake::Engine().Posts().empty());

  svr->put_EnableCheckTimer(VARIANT_TRUE);
  const std::string url2 = "u2", data2 = "d2";
  svr->NotifyCoreEvent(zentcore::kEventPostData, reinterpret_cast<uintptr_t>(&url2),
                       reinterpret_cast<uintptr_t>(&data2), 0, 0);
  ASSERT_TRUE(WaitFor([&] { return fake::Engine().Posts().size() == 2; }));
  EXPECT_EQ(fake::Engine().Posts()[0].first, "u");
  EXPECT_EQ(fake::Engine().Posts()[1].first, "u2");
}

TEST_F(CheckTimerTest, ReleaseRightAfterCreateEndsTheLoop) {
  // The stop byte may come before the loop has its socket; release must not hang.
  for (int i = 0; i < 50; ++i) Make(Fast()).reset();
}

// The whole process paused (a stop signal, a debugger, swapping) across a
// due idle check: the check-timer thread is held inside an engine post while
// the wall clock moves on 40 s and no poll gets through, so the check fires
// after its due time, before the polls that waited meanwhile.
class PausedCheckTest : public CheckTimerTest, public ::testing::WithParamInterface<int> {};

TEST_P(PausedCheckTest, PolledStreamsStayAndAnUnpolledOneStillGoes) {
  const std::chrono::milliseconds period{GetParam()};  // the check period, ms
  auto options = Fast();
  options.checkPeriod = period;
  options.lateCheck = period / 2;
  options.postDelay = 1ms;
  auto svr = Make(options);
  const ULONG polled = Start(svr.get());
  const ULONG unpolled = Start(svr.get());

  fake::Engine().HoldPosts(true);
  const std::string url = "http://report/", data = "d";
  svr->NotifyCoreEvent(zentcore::kEventPostData, reinterpret_cast<uintptr_t>(&url),
                       reinterpret_cast<uintptr_t>(&data), 0, 0);
  ASSERT_TRUE(WaitFor([] { return fake::Engine().PostsWaiting() == 1; }));
  g_seconds += 40;
  std::this_thread::sleep_for(3 * period);  // a lower bound: a check falls due meanwhile
  const int reads = g_reads;
  fake::Engine().HoldPosts(false);
  // Nothing but the loop reads the clock now: the late check, then a regular
  // one, both before the waiting poll.
  ASSERT_TRUE(WaitFor([&] { return g_reads >= reads + 2; }));
  EXPECT_TRUE(Running(svr.get(), polled));
  EXPECT_TRUE(Running(svr.get(), unpolled));

  // The player polls every 20 s from here on; nobody polls the other stream,
  // which still goes once a check that was on time sees it idle.
  Poll(svr.get(), polled);
  for (int round = 0; round < 100 && Running(svr.get(), unpolled); ++round) {
    g_seconds += 20;
    Poll(svr.get(), polled);
    std::this_thread::sleep_for(3 * period);
  }
  EXPECT_FALSE(Running(svr.get(), unpolled));
  EXPECT_TRUE(Running(svr.get(), polled));
}

INSTANTIATE_TEST_SUITE_P(CheckPeriods, PausedCheckTest, ::testing::Values(10, 40),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param) + "ms"; });

// A player that reads the play URL without polling keeps its stream, when the
// engine can tell of its players; 31 s after the start nobody has polled.
struct PlayerCase {
  const char* name;
  bool plainEngine;      // built without Plugin_GetPlayerIdle
  int64_t playerIdleMs;  // what the engine says then; negative: no player yet
  bool kept;
};
void PrintTo(const PlayerCase& c, std::ostream* out) { *out << c.name; }

class PlayerReadTest : public CheckTimerTest, public ::testing::WithParamInterface<PlayerCase> {
 protected:
  static bool RunningIn(fake::Control& engine, ULONG id) {
    fake::Record r;
    return engine.FindRecord(id, &r) && r.stopCalls == 0;
  }
};

TEST_P(PlayerReadTest, KeptWhileItsPlayerReadWithinTheLimit) {
  const PlayerCase& c = GetParam();
  fake::Control& engine = c.plainEngine ? fake::PlainEngine() : fake::Engine();
  engine.Reset();
  auto options = Fast();
  if (c.plainEngine) options.enginePath = fake::PlainEnginePath();
  auto svr = Make(options);
  g_nanos = 0;
  const ULONG id = Start(svr.get());
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(engine.SetPlayerIdle(id, c.playerIdleMs));
  g_seconds += 31;
  if (c.kept) {
    SomeTicks();
    EXPECT_TRUE(RunningIn(engine, id));
  } else {
    EXPECT_TRUE(WaitFor([&] { return !RunningIn(engine, id); }));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Players, PlayerReadTest,
    ::testing::Values(PlayerCase{"ReadingNow", false, 0, true}, PlayerCase{"Read20sAgo", false, 20'000, true},
                      PlayerCase{"Read31sAgo", false, 31'000, false}, PlayerCase{"NoPlayerYet", false, -1, false},
                      PlayerCase{"EngineWithoutTheExport", true, 0, false}),
    [](const ::testing::TestParamInfo<PlayerCase>& info) { return std::string(info.param.name); });

TEST_F(CheckTimerTest, APlayersReadCountsAsAPollAtItsTime) {
  auto svr = Make(Fast());
  g_nanos = 0;
  const ULONG id = Start(svr.get());
  fake::Engine().SetPlayerIdle(id, 0);
  g_seconds += 31;
  SomeTicks();
  ASSERT_TRUE(Running(svr.get(), id));
  // The player is gone (an engine that forgot it); the read it made at 31 s
  // still holds for the limit, as a poll would.
  fake::Engine().SetPlayerIdle(id, -1);
  g_seconds += 30;
  SomeTicks();
  EXPECT_TRUE(Running(svr.get(), id));
  g_seconds += 1;
  EXPECT_TRUE(WaitFor([&] { return !Running(svr.get(), id); }));
  // Polled streams are not asked about their players.
  const ULONG polled = Start(svr.get());
  for (int i = 0; i < 3; ++i) {
    g_seconds += 20;
    Poll(svr.get(), polled);
    SomeTicks();
  }
  EXPECT_EQ(Rec(polled).playerIdleCalls, 0);
}
