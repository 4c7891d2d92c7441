// Queries answer from the stream's engine instance; unknown ids write nothing.
#include <cmath>

#include "tests/stream/StreamFixture.h"

TEST_F(StreamTest, NetInfoAndNetworkState) {
  struct Case {
    const char* what;
    uint8_t live;
    uint32_t down;
    uint32_t bitrate;
    double state;
  } cases[] = {
      {"live 50,000 B/s", 1, 50000, 0, 1.0},
      {"vod bitrate 0", 0, 50000, 0, 0.0},
      {"vod at half its bitrate", 0, 50000, 800000, 0.5},
      {"bits per second wrap at 32 bits", 1, 0x20000001u, 0, 8.0 / 400000.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake::Engine().Reset();
    auto svr = Make();
    fake::Script script;
    script.live = c.live;
    script.downSpeed = c.down;
    script.upSpeed = 7;
    script.totalDown = 1ull << 40;
    script.totalUp = 9;
    script.peers = 3;
    script.vodBitrate = c.bitrate;
    const ULONG id = Start(svr.get(), script);
    ULONG peers = 0, down = 0, up = 0;
    ULONGLONG totalDown = 0, totalUp = 0;
    double state = -1;
    EXPECT_EQ(svr->GetNetInfo(id, &peers, &down, &up, &totalDown, &totalUp, &state), S_OK);
    EXPECT_EQ(peers, 3u);
    EXPECT_EQ(down, c.down);
    EXPECT_EQ(up, 7u);
    EXPECT_EQ(totalDown, 1ull << 40);
    EXPECT_EQ(totalUp, 9u);
    EXPECT_DOUBLE_EQ(state, c.state);
    std::vector<int> order = {13, 9, 10, 11, 12, 7};
    if (!c.live) order.push_back(17);
    const std::vector<int> slots = Rec(id).slots;
    EXPECT_EQ(std::vector<int>(slots.begin() + 2, slots.end()), order);  // after Init and Start
  }
}

TEST_F(StreamTest, SingleValueQueries) {
  auto svr = Make();
  fake::Script script;
  script.live = 1;
  script.channelId = 0x1122334455667788ull;
  script.vodDownloaded = 123456789012ull;
  script.vodPercent = 0.37;
  script.vodBitrate = 640000;
  script.streamUrl = "http://127.0.0.1:5001/live/\xc3\xa9";
  const ULONG id = Start(svr.get(), script);

  BSTR url = nullptr;
  EXPECT_EQ(svr->GetStreamURL(id, &url), S_OK);
  EXPECT_EQ(std::u16string(url, SysStringLen(url)), u"http://127.0.0.1:5001/live/\u00e9");
  SysFreeString(url);
  EXPECT_EQ(svr->GetStreamURL(id, nullptr), E_POINTER);

  VARIANT_BOOL live = VARIANT_FALSE;
  EXPECT_EQ(svr->IsLiveStream(id, &live), S_OK);
  EXPECT_EQ(live, VARIANT_TRUE);
  ULONGLONG channel = 0;
  EXPECT_EQ(svr->GetChannelID(id, &channel), S_OK);
  EXPECT_EQ(channel, 0x1122334455667788ull);
  ULONGLONG downloaded = 0;
  double percent = 0;
  EXPECT_EQ(svr->GetVodDownInfo(id, &downloaded, &percent), S_OK);
  EXPECT_EQ(downloaded, 123456789012ull);
  EXPECT_DOUBLE_EQ(percent, 0.37);
  ULONG bitrate = 0;
  EXPECT_EQ(svr->GetVodFileBitrate(id, &bitrate), S_OK);
  EXPECT_EQ(bitrate, 640000u);

  CComBSTR name(u"maxconnectpeers"), value(u"\u00e9"), empty(u"");
  EXPECT_EQ(svr->SetProperty(id, name.get(), value.get()), S_OK);
  EXPECT_EQ(svr->SetProperty(id, nullptr, empty.get()), S_OK);
  const fake::Record r = Rec(id);
  ASSERT_EQ(r.properties.size(), 2u);
  EXPECT_EQ(r.properties[0], (zentcore::PropertyMap{{"maxconnectpeers", "\xc3\xa9"}}));
  EXPECT_EQ(r.properties[1], (zentcore::PropertyMap{{"", ""}}));
}

TEST_F(StreamTest, NoPlayUrlYetLeavesTheStringAlone) {
  auto svr = Make();
  const ULONG id = Start(svr.get());
  BSTR mine = SysAllocString(u"unchanged");
  BSTR url = mine;
  EXPECT_EQ(svr->GetStreamURL(id, &url), S_OK);
  EXPECT_EQ(url, mine);
  SysFreeString(mine);
}

TEST_F(StreamTest, UnknownIdsWriteNothing) {
  auto svr = Make();
  Start(svr.get());
  const ULONG unknown = 42;
  ULONG u32 = 7;
  ULONGLONG u64 = 7;
  double d = 7;
  VARIANT_BOOL vb = 7;
  BSTR s = reinterpret_cast<BSTR>(0x1);
  EXPECT_EQ(svr->GetStreamURL(unknown, &s), S_OK);
  EXPECT_EQ(svr->GetNetInfo(unknown, &u32, &u32, &u32, &u64, &u64, &d), S_OK);
  EXPECT_EQ(svr->GetVodDownInfo(unknown, &u64, &d), S_OK);
  EXPECT_EQ(svr->GetVodFileBitrate(unknown, &u32), S_OK);
  EXPECT_EQ(svr->IsLiveStream(unknown, &vb), S_OK);
  EXPECT_EQ(svr->GetChannelID(unknown, &u64), S_OK);
  CComBSTR name(u"a");
  EXPECT_EQ(svr->SetProperty(unknown, name.get(), name.get()), S_OK);
  EXPECT_EQ(u32, 7u);
  EXPECT_EQ(u64, 7u);
  EXPECT_EQ(d, 7);
  EXPECT_EQ(vb, 7);
  EXPECT_EQ(s, reinterpret_cast<BSTR>(0x1));
  EXPECT_EQ(Rec(1).properties.size(), 0u);
}
