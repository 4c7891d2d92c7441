// Engine events become per-stream states; players poll them one by one.
#include "tests/stream/StreamFixture.h"

using namespace zentcore;

namespace {

struct Emitted {
  ULONG code;
  std::u16string text;
};

}  // namespace

TEST_F(StreamTest, EventTable) {
  auto svr = Make();
  const ULONG id = Start(svr.get());
  const std::string playerText = "Player \xc3\xa9";
  const std::u16string wideText = u"wide \u4e2d";
  const char typed3[] = "type=3&code=abc";
  const char typedUrl[] = "http://example/x";
  const char typedPlain[] = "just text";
  const char typedBadType[] = "type=7&code=xyz";
  const char typedNoCode[] = "type=2";
  const char text625[] = "engine says hi";

  struct Case {
    uint32_t event;
    uintptr_t arg1, arg2;
    Emitted expect;
  } cases[] = {
      {kEventStartResult, 1, 0, {2, u"Start download..."}},
      {kEventStartResult2, 0, 0, {3, u"Login failed."}},
      {kEventPhase, 1, 0, {8, u"Start login..."}},
      {kEventPhase2, 2, 0, {9, u"Login ok!"}},
      {kEventPhase, 3, 0, {10, u"Login failed!"}},
      {kEventPhase, 4, 0, {11, u"Start track peers..."}},
      {kEventPhase, 5, 0, {12, u"Track peers ok!"}},
      {kEventPhase, 6, 0, {13, u"Track peers failed!"}},
      {kEventPhase, 7, 0, {14, u"Start connect peers..."}},
      {kEventPhase, 8, 0, {15, u"Wait for playing next."}},
      {kEventPhase, 9, 45, {16, u"Buffer 45%"}},
      {kEventPhase, 10, 0, {1, u""}},
      {kEventPlayerText, reinterpret_cast<uintptr_t>(&playerText), 0, {4, u"Player \u00e9"}},
      {kEventTypedText, reinterpret_cast<uintptr_t>(typed3), sizeof typed3 - 1, {7, u"abc"}},
      {kEventTypedText, reinterpret_cast<uintptr_t>(typedUrl), sizeof typedUrl - 1, {6, u"http://example/x"}},
      {kEventTypedText, reinterpret_cast<uintptr_t>(typedPlain), sizeof typedPlain - 1, {5, u"just text"}},
      {kEventTypedText, reinterpret_cast<uintptr_t>(typedPlain), 4, {5, u"just"}},
      {kEventTypedText, reinterpret_cast<uintptr_t>(typedBadType), sizeof typedBadType - 1, {1, u"xyz"}},
      {kEventTypedText, reinterpret_cast<uintptr_t>(typedNoCode), sizeof typedNoCode - 1, {1, u"2"}},
      {kEventText, reinterpret_cast<uintptr_t>(text625), sizeof text625 - 1, {17, u"engine says hi"}},
      {kEventText, 0, 5, {17, u""}},
      {kEventText, reinterpret_cast<uintptr_t>(text625), static_cast<uintptr_t>(-1), {17, u""}},
      {kEventWideText, reinterpret_cast<uintptr_t>(&wideText), 0, {22, wideText}},
      {0x623, 0, 0, {1, u""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "event 0x" << std::hex << c.event << " arg1 " << c.arg1);
    EXPECT_EQ(fake::Engine().Emit(id, c.event, c.arg1, c.arg2), 0);
    const State s = Poll(svr.get(), id);
    EXPECT_EQ(s.code, c.expect.code);
    EXPECT_EQ(s.text, c.expect.text);
    EXPECT_FALSE(s.more);
  }
}

TEST_F(StreamTest, QueueOrderAndMoreFlag) {
  auto svr = Make();
  const ULONG a = Start(svr.get());
  const ULONG b = Start(svr.get());
  for (uintptr_t phase : {1, 2, 4}) fake::Engine().Emit(a, kEventPhase, phase, 0);
  fake::Engine().Emit(b, kEventPhase, 5, 0);

  const ULONG expected[] = {8, 9, 11};
  for (int i = 0; i < 3; ++i) {
    const State s = Poll(svr.get(), a);
    EXPECT_EQ(s.code, expected[i]);
    EXPECT_EQ(s.more, i < 2) << i;
  }
  // Nothing left: code 0, the caller's string untouched.
  BSTR mine = SysAllocString(u"mine");
  BSTR text = mine;
  ULONG code = 99;
  VARIANT_BOOL more = VARIANT_TRUE;
  EXPECT_EQ(svr->GetStreamState(a, &code, &text, &more), S_OK);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(text, mine);
  EXPECT_EQ(more, VARIANT_FALSE);
  SysFreeString(mine);

  EXPECT_EQ(Poll(svr.get(), b).code, 12u);
}

TEST_F(StreamTest, EventsOutsideTheTableLeaveNoTrace) {
  auto svr = Make();
  fake::Script early;
  early.phaseEventsInStart = {1, 2};  // sent before the stream is entered
  const ULONG id = Start(svr.get(), early);
  EXPECT_EQ(Poll(svr.get(), id).code, 0u);

  fake::Engine().Emit(id, kEventPhase, 1, 0);
  EXPECT_EQ(svr->StopStream(id), S_OK);  // removes what was queued
  fake::Engine().Emit(id, kEventPhase, 2, 0);  // after the stop
  EXPECT_EQ(Poll(svr.get(), id).code, 0u);

  // Another object's stream with the same id is not ours.
  auto other = Make();
  const ULONG mine = Start(svr.get());
  const ULONG theirs = Start(other.get());
  ASSERT_NE(mine, theirs);
  EXPECT_EQ(other->NotifyCoreEvent(kEventPhase, 1, 0, 0, 999), 0);
  EXPECT_EQ(Poll(other.get(), 999).code, 0u);
}

TEST_F(StreamTest, PlayStateSetsThePlayerProperty) {
  auto svr = Make();
  const ULONG id = Start(svr.get());
  struct Case {
    ULONG state;
    HRESULT result;
    const char* value;
  } cases[] = {{1, S_OK, "playing"}, {2, S_OK, "buffering"}, {3, S_OK, "paused"}, {0, S_FALSE, nullptr},
               {4, S_FALSE, nullptr}};
  size_t calls = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(svr->NotifyPlayState(id, c.state), c.result) << c.state;
    const fake::Record r = Rec(id);
    if (c.value) {
      ASSERT_EQ(r.properties.size(), ++calls);
      EXPECT_EQ(r.properties.back(), (PropertyMap{{"playerstate", c.value}}));
    } else {
      EXPECT_EQ(r.properties.size(), calls);
    }
  }
  EXPECT_EQ(svr->NotifyPlayState(999, 1), S_OK);
}
