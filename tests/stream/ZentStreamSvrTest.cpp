// The stream object's life, start and stop, and its COM surface.
#include <algorithm>

#include "stream/BlockBuffer.h"
#include "stream/Pack.h"
#include "tests/stream/StreamFixture.h"

TEST_F(StreamTest, CanWorkFollowsThePlugin) {
  auto with = Make();
  VARIANT_BOOL canWork = VARIANT_FALSE;
  EXPECT_EQ(with->CanWork(&canWork), S_OK);
  EXPECT_EQ(canWork, VARIANT_TRUE);

  auto options = Defaults();
  options.enginePath = "/nonexistent/p2pcore.so";
  auto without = Make(options);
  EXPECT_EQ(without->CanWork(&canWork), S_OK);
  EXPECT_EQ(canWork, VARIANT_FALSE);
  ULONG id = 77;
  EXPECT_EQ(without->StartStream(nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0, &id), E_NOINTERFACE);
  EXPECT_EQ(id, 77u);
  // The VOD service switches do nothing and still succeed.
  EXPECT_EQ(without->StartVodService(), S_OK);
  EXPECT_EQ(without->StopVodService(), S_OK);
}

TEST_F(StreamTest, VodServiceCallsTheExports) {
  auto svr = Make();
  EXPECT_EQ(svr->StartVodService(), S_OK);
  EXPECT_EQ(svr->StopVodService(), S_OK);
  EXPECT_EQ(svr->StopVodService(), S_OK);
  EXPECT_EQ(fake::Engine().VodStarts(), 1);
  EXPECT_EQ(fake::Engine().VodStops(), 2);
  // The end of the process stops the service only when no stop came first.
  CZentStreamSvr::ReleaseAllStreams();
  EXPECT_EQ(fake::Engine().VodStops(), 2);
  EXPECT_EQ(svr->StartVodService(), S_OK);
  CZentStreamSvr::ReleaseAllStreams();
  EXPECT_EQ(fake::Engine().VodStops(), 3);
}

TEST_F(StreamTest, IdsArePerObjectAndNeverReused) {
  auto a = Make();
  auto b = Make();
  EXPECT_EQ(Start(a.get()), 1u);
  EXPECT_EQ(Start(b.get()), 1u);
  EXPECT_EQ(Start(a.get()), 2u);
  EXPECT_EQ(a->StopStream(2), S_OK);
  EXPECT_EQ(Start(a.get()), 3u);
}

TEST_F(StreamTest, FailedStartsUseUpIdsAndLeaveNothing) {
  struct Case {
    const char* what;
    fake::Script script;
    HRESULT expected;
    bool consumesId;
    bool instanceMade;
  };
  fake::Script nullInstance;
  nullInstance.createReturnsNull = true;
  fake::Script createFails;
  createFails.createResult = E_FAIL;
  fake::Script initFails;
  initFails.initResult = E_FAIL;
  fake::Script startFails;
  startFails.startResult = -2;
  const Case cases[] = {
      {"instance missing", nullInstance, E_OUTOFMEMORY, false, false},
      {"creation fails", createFails, E_OUTOFMEMORY, false, false},
      {"Init fails", initFails, E_FAIL, true, true},
      {"Start fails", startFails, E_FAIL, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake::Engine().Reset();
    auto svr = Make();
    HRESULT hr = S_OK;
    ULONG id = 55;
    fake::Engine().SetScript(c.script);
    hr = svr->StartStream(nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0, &id);
    EXPECT_EQ(hr, c.expected);
    EXPECT_EQ(id, 55u);
    ASSERT_EQ(fake::Engine().InstanceCount(), c.instanceMade ? 1u : 0u);
    if (c.instanceMade) {
      const fake::Record r = fake::Engine().GetRecord(0);
      EXPECT_TRUE(r.released);
      EXPECT_EQ(r.stopCalls, 0);
    }
    EXPECT_EQ(Start(svr.get()), c.consumesId ? 2u : 1u);
  }
}

TEST_F(StreamTest, StartHandsOverParametersAndProperties) {
  auto svr = Make();
  BlockBuffer block;
  ASSERT_TRUE(PackPropertyList({{"channeid", "42"}, {"", "dropped"}, {"live", "1"}}, block));
  CComBSTR nat(u"full-cone"), cgi(u"http://cgi/x?y=1"), action(u"play"), stun(u"stun.example:3478"),
      url(u"http://media/\u00e9t\u00e9.mp4");
  ULONG id = 0;
  ASSERT_EQ(svr->StartStream(nat.get(), cgi.get(), action.get(), stun.get(), 0x17701388, url.get(),
                             reinterpret_cast<const uint8_t*>(block.data()), static_cast<ULONG>(block.size()), &id),
            S_OK);
  const fake::Record r = Rec(id);
  EXPECT_EQ(r.notify, static_cast<zentcore::IEventNotify*>(svr.get()));
  EXPECT_EQ(r.tuning1, 20u);
  EXPECT_EQ(r.tuning2, 20u);
  EXPECT_EQ(r.portLow, 5000);
  EXPECT_EQ(r.portHigh, 6000);
  EXPECT_EQ(r.nat, "full-cone");
  EXPECT_EQ(r.cgi, "http://cgi/x?y=1");
  EXPECT_EQ(r.action, "play");
  EXPECT_EQ(r.stun, "stun.example:3478");
  EXPECT_EQ(r.movieUrl, "http://media/\xc3\xa9t\xc3\xa9.mp4");
  ASSERT_EQ(r.properties.size(), 1u);
  EXPECT_EQ(r.properties[0], (zentcore::PropertyMap{{"channeid", "42"}, {"live", "1"}}));
  // Init, then properties, then Start.
  EXPECT_EQ(r.slots, (std::vector<int>{0, 5, 3}));
}

TEST_F(StreamTest, AbsentStringsAndPropertiesBecomeEmpty) {
  auto svr = Make();
  const uint8_t zeroCount[] = {0, 0, 0, 0};
  const uint8_t broken[] = {2, 0, 0, 0, 1, 0, 'a', 1, 0, '1'};  // count 2, one pair
  struct Case {
    const uint8_t* data;
    ULONG size;
  } cases[] = {{nullptr, 10}, {zeroCount, 0}, {zeroCount, 4}, {broken, sizeof broken}};
  for (const Case& c : cases) {
    const ULONG id = Start(svr.get(), {}, nullptr, 0, c.data, c.size);
    ASSERT_NE(id, 0u);
    const fake::Record r = Rec(id);
    EXPECT_TRUE(r.properties.empty());
    EXPECT_EQ(r.nat, "");
    EXPECT_EQ(r.movieUrl, "");
  }
}

TEST_F(StreamTest, StopIsOnceAndUnknownIdsAreFine) {
  auto svr = Make();
  const ULONG id = Start(svr.get());
  EXPECT_EQ(svr->StopStream(id), S_OK);
  EXPECT_EQ(svr->StopStream(id), S_OK);
  EXPECT_EQ(svr->StopStream(999), S_OK);
  const fake::Record r = Rec(id);
  EXPECT_EQ(r.stopCalls, 1);
  EXPECT_TRUE(r.released);
  EXPECT_EQ(r.slots.back(), 2);  // Stop, then Release
  EXPECT_EQ(r.slots[r.slots.size() - 2], 4);
}

TEST_F(StreamTest, FinalReleaseStopsAndReleasesEveryInstance) {
  auto svr = Make();
  for (int i = 0; i < 3; ++i) ASSERT_NE(Start(svr.get()), 0u);
  svr.reset();
  ASSERT_EQ(fake::Engine().InstanceCount(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const fake::Record r = fake::Engine().GetRecord(i);
    EXPECT_EQ(r.stopCalls, 1);
    EXPECT_TRUE(r.released);
  }
}

TEST_F(StreamTest, InterfacesAndTheEmptyEventPoint) {
  auto svr = Make();
  void* p = nullptr;
  EXPECT_EQ(svr->QueryInterface(IID_IZentStreamSvr, &p), S_OK);
  static_cast<IUnknown*>(p)->Release();
  EXPECT_EQ(svr->QueryInterface(IID_IConnectionPoint, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);

  ASSERT_EQ(svr->QueryInterface(IID_IConnectionPointContainer, &p), S_OK);
  auto* container = static_cast<IConnectionPointContainer*>(p);
  IConnectionPoint* point = nullptr;
  EXPECT_EQ(container->FindConnectionPoint(IID_IUnknown, &point), CONNECT_E_NOCONNECTION);
  ASSERT_EQ(container->FindConnectionPoint(DIID__IZentStreamSvrEvents, &point), S_OK);

  // Any object may advise; the object fires nothing, ever.
  auto sink = Make();
  DWORD cookie = 0;
  EXPECT_EQ(point->Advise(static_cast<IZentStreamSvr*>(sink.get()), &cookie), S_OK);
  EXPECT_EQ(point->Unadvise(cookie), S_OK);
  point->Release();
  container->Release();
}
