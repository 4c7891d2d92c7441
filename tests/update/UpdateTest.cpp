// The updater's run over the fake engine: refusals, the manifest and its
// size protocol, the version rule, the check window, and codec results as
// stream states.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/CodePage.h"
#include "stream/ZentStreamSvr.h"
#include "tests/fake_engine/FakeEngineClient.h"
#include "update/Update.h"

namespace {

// Shared by the whole process and not put back by the fixture, so tests move it by differences and
// must not count on its start value. It is atomic because a run may read the time while the test
// thread changes it.
std::atomic<int64_t> g_now{1'900'000'000};
platform::SystemTime TestClock() { return {g_now.load(), 0}; }

// The fake engine replaces the real one, and the 5 ms poll period keeps each run short. Tests that
// need other settings change the returned copy.
CUpdate::Options Fast() {
  CUpdate::Options options;
  options.enginePath = fake::EnginePath();
  options.pollPeriod = std::chrono::milliseconds(5);
  options.clock = &TestClock;
  return options;
}

// Sleeps at most 5000 times for 1 ms, so a stuck run gives false after five seconds or somewhat
// more. It reports nothing itself; callers wrap it in ASSERT_TRUE.
bool WaitFinished(CUpdate& update) {
  for (int i = 0; i < 5000 && !update.IsFinished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return update.IsFinished();
}

// The first three bytes are the UTF-8 byte-order mark, which the updater requires.
// ForceValuesAndRejectedBodies cuts them off with substr(3) to get a body that must be rejected.
std::string Manifest(const std::string& children) {
  return "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?><zentmsupdate>" + children + "</zentmsupdate>";
}

class UpdateTest : public ::testing::Test {
 protected:
  // The fake engine is one object for all tests; without the reset, requests logged by an earlier
  // test would spoil the counts checked here.
  void SetUp() override { fake::Engine().Reset(); }
};

}  // namespace

TEST(UpdateVersion, NewerRule) {
  struct Case {
    const char16_t* offered;
    const char16_t* installed;
    bool newer;
  } cases[] = {
      {u"1.9.9.9", u"2.0.0.0", false}, {u"2.0.0.0", u"1.9.0.0", true}, {u"2.0.0.0", u"2.0.0.0", false},
      {u"3", u"2.9.9.9", true},        {u"", u"0.0.0.1", false},       {u"1.2.3.10", u"1.2.3.9", true},
      {u"garbage", u"0.0.0.0", false},
  };
  for (const Case& c : cases) EXPECT_EQ(CUpdate::IsNewer(c.offered, c.installed), c.newer) << (int)c.newer;
  // Seven characters is the shortest four-part version, such as 1.0.0.0.
  EXPECT_EQ(CUpdate::InstalledVersion().size() >= 7, true);
}

TEST_F(UpdateTest, RefusedRequestsChangeNothing) {
  CUpdate update(Fast());
  struct Case {
    std::string url;
    int kind;
  } cases[] = {{"", UpdateKind::Setup}, {"update.example/x", UpdateKind::Setup}, {"c:\\x", UpdateKind::Codecs}, {"http://u", 3}, {"http://u", 0}};
  for (const Case& c : cases) EXPECT_FALSE(update.StartRun(c.url, c.kind)) << c.url << " " << c.kind;
  // A refusal must not look like a completed run to a caller that polls IsFinished.
  EXPECT_FALSE(update.IsFinished());
  EXPECT_TRUE(fake::Engine().UrlRequests().empty());

  // With no engine to load, StartRun itself must return false, since a run that started could
  // never fetch anything.
  CUpdate::Options noEngine = Fast();
  noEngine.enginePath = "/nonexistent/p2pcore.so";
  CUpdate without(noEngine);
  EXPECT_FALSE(without.StartRun("http://u", UpdateKind::Setup));
}

TEST_F(UpdateTest, ManifestFieldsAndTheGrowProtocol) {
  std::string padding(5000, ' ');  // more than the first 4096-byte buffer
  // The two zentsetup elements overlap only in md5, which shows that fields merge one by one: the
  // digest becomes CD, while url, version, description and force-update stay from the first. The
  // comment, the loose text and the unknown element must not disturb the reading.
  fake::Engine().SetUrlInfo(
      Manifest("<!-- c -->text<zentsetup url=\"zentmsd://a:1/x\" version=\"1.0.0.0\" md5=\"AB\" "
               "description=\"one&lt;br&gt;two\" force-update=\"TRUE\"/>" + padding +
               "<zentsetup md5=\"CD\"/><zentcodecs url=\"zentmsd://c:2/y\" version=\"7\" md5=\"EF\"/><other url=\"z\"/>"),
      0);
  CUpdate update(Fast());
  ASSERT_TRUE(update.StartRun("http://updates.example/z/", UpdateKind::Codecs));
  ASSERT_TRUE(WaitFinished(update));
  EXPECT_FALSE(update.HasInstalled());  // nothing downloads yet

  const auto requests = fake::Engine().UrlRequests();
  ASSERT_EQ(requests.size(), 2u);
  // The updater appends /update.xml to the URL as given, so a URL with a final slash yields two
  // slashes in a row.
  EXPECT_EQ(requests[0].first, "http://updates.example/z//update.xml");
  // The first request offers 4096 bytes, which is too few for this body, so the updater must ask
  // again with a larger buffer. The second size is checked only against the padding, as the tags
  // come on top.
  EXPECT_EQ(requests[0].second, 4096u);
  EXPECT_GT(requests[1].second, 5000u);

  const CUpdate::Manifest m = update.LastManifest();
  EXPECT_EQ(m.setupUrl, u"zentmsd://a:1/x");
  EXPECT_EQ(m.setupDigest, u"CD");  // a later element overrides what it carries
  EXPECT_EQ(m.setupVersion, u"1.0.0.0");
  // XML decoding turns &lt;br&gt; into <br>, and the updater then turns that into a line break.
  EXPECT_EQ(m.description, u"one\r\ntwo");
  EXPECT_TRUE(m.forced);
  EXPECT_EQ(m.codecsUrl, u"zentmsd://c:2/y");
  EXPECT_EQ(m.codecsVersion, u"7");
  EXPECT_EQ(m.codecsDigest, u"EF");
}

TEST_F(UpdateTest, ForceValuesAndRejectedBodies) {
  // In the rows with read false, the manifest must keep its defaults: no version, and not forced
  // even where the body says force-update="1".
  struct Case {
    std::string body;
    bool read;
    bool forced;
  } cases[] = {
      {Manifest("<zentsetup version=\"1\" force-update=\"1\"/>"), true, true},
      {Manifest("<zentsetup version=\"1\" force-update=\"yes\"/>"), true, false},
      {Manifest("<zentsetup version=\"1\" force-update=\"01\"/>"), true, false},
      {Manifest("<zentsetup version=\"1\"/>").substr(3), false, false},                        // no byte-order mark
      {"\xEF\xBB\xBF<other><zentsetup version=\"1\" force-update=\"1\"/></other>", false, false},  // wrong root
      {"\xEF\xBB\xBF<zentmsupdate><zentsetup", false, false},                                 // malformed
  };
  for (const Case& c : cases) {
    fake::Engine().SetUrlInfo(c.body, 0);
    // A new updater for each row, so a manifest read in one row cannot pass for the result of the
    // next.
    CUpdate update(Fast());
    ASSERT_TRUE(update.StartRun("http://u", UpdateKind::Codecs));
    ASSERT_TRUE(WaitFinished(update));
    EXPECT_EQ(update.LastManifest().setupVersion == u"1", c.read) << c.body;
    EXPECT_EQ(update.LastManifest().forced, c.forced) << c.body;
  }
}

TEST_F(UpdateTest, SetupCheckWindow) {
  fake::Engine().SetUrlInfo("", -5);  // the fetch fails: the check time is recorded all the same
  CUpdate update(Fast());
  ASSERT_TRUE(update.StartRun("http://a", UpdateKind::Setup));
  ASSERT_TRUE(WaitFinished(update));
  ASSERT_EQ(fake::Engine().UrlRequests().size(), 1u);

  g_now += 7199;
  EXPECT_TRUE(update.StartRun("http://a", UpdateKind::Setup));  // within the window: nothing starts
  EXPECT_TRUE(update.IsFinished());
  EXPECT_EQ(fake::Engine().UrlRequests().size(), 1u);

  ASSERT_TRUE(update.StartRun("http://b", UpdateKind::Setup));  // another URL runs
  ASSERT_TRUE(WaitFinished(update));
  EXPECT_EQ(fake::Engine().UrlRequests().size(), 2u);

  g_now -= 100000;  // a clock that went back counts as within the window
  EXPECT_TRUE(update.StartRun("http://b", UpdateKind::Setup));
  EXPECT_EQ(fake::Engine().UrlRequests().size(), 2u);
  g_now += 100000 + 7200;
  ASSERT_TRUE(update.StartRun("http://b", UpdateKind::Setup));
  ASSERT_TRUE(WaitFinished(update));
  EXPECT_EQ(fake::Engine().UrlRequests().size(), 3u);
}

TEST_F(UpdateTest, CodecResultsReachTheStreamsThatAsked) {
  fake::Engine().SetUrlInfo(Manifest("<zentcodecs url=\"zentmsd://c:2/y\"/>"), 0);
  CZentStreamSvr::Options options;
  options.enginePath = fake::EnginePath();
  options.update = Fast();
  options.updateOrigins = {{"http://codecs.example"}};
  CZentStreamSvr* svr = CZentStreamSvr::Create(options);
  ULONG a = 0, b = 0, c = 0;
  // The streams need no real arguments, as the test uses only their ids.
  svr->StartStream(nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0, &a);
  svr->StartStream(nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0, &b);
  svr->StartStream(nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0, &c);
  CComBSTR url(u"http://codecs.example");
  // Each call takes one queued state off the stream, so the order of the calls matters; code 0
  // means nothing is waiting. The text may be null, and the caller frees it.
  auto poll = [&](ULONG id) {
    ULONG code = 0;
    BSTR text = nullptr;
    svr->GetStreamState(id, &code, &text, nullptr);
    const std::u16string t = text ? std::u16string(text, SysStringLen(text)) : u"";
    SysFreeString(text);
    return std::make_pair(code, t);
  };
  EXPECT_EQ(svr->DownloadCodecs(a, url.get()), S_OK);
  EXPECT_EQ(svr->DownloadCodecs(b, url.get()), S_OK);
  EXPECT_EQ(svr->DownloadCodecs(c, url.get()), S_OK);
  EXPECT_EQ(svr->DownloadCodecs(99, url.get()), S_OK);  // no such stream: nothing queued
  EXPECT_EQ(poll(a), std::make_pair(19u, std::u16string(u"Start download codecs...")));
  EXPECT_EQ(poll(b).first, 19u);
  // c leaves after asking; a and b must still get their results.
  svr->StopStream(c);

  // The run ends without installing: every waiter still running gets 21 once.
  for (int i = 0; i < 5000; ++i) {
    const auto s = poll(a);
    if (s.first != 0) {
      EXPECT_EQ(s, std::make_pair(21u, std::u16string(u"Failed to download codecs.")));
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // There is no wait here: the test relies on b having its result by the time a shows one.
  EXPECT_EQ(poll(b).first, 21u);
  EXPECT_EQ(poll(b).first, 0u);
  EXPECT_EQ(poll(a).first, 0u);
  EXPECT_EQ(poll(99).first, 0u);
  svr->Release();
}

// A caller that names its own update URL could make the service install any
// package the publisher ever signed (codec runs compare no versions).
TEST_F(UpdateTest, UrlsOutsideTheUpdateOriginsNeverReachTheUpdater) {
  // hr and fetched are separate because the last row returns S_OK and still fetches nothing.
  struct Case {
    int kind;
    std::string url;
    HRESULT hr;
    bool fetched;
  } cases[] = {
      {UpdateKind::Setup, "http://updates.example/zentstream/", S_OK, true},
      {UpdateKind::Codecs, "http://updates.example/zentstream/beta", S_OK, true},
      {UpdateKind::Codecs, "http://updates.example/zentstreamevil/", E_INVALIDARG, false},
      {UpdateKind::Setup, "http://evil.example/zentstream/", E_INVALIDARG, false},
      {UpdateKind::Codecs, "http://updates.example@evil.example/zentstream/", E_INVALIDARG, false},
      {UpdateKind::Codecs, "http://updates.example/zentstream/../old/", E_INVALIDARG, false},
      {UpdateKind::Codecs, "update.xml", S_OK, false},  // no URL at all: the updater refuses it, as before
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    fake::Engine().Reset();
    // The failing fetch ends a run after a single request, hence the count of 1 below.
    fake::Engine().SetUrlInfo("", -5);
    CZentStreamSvr::Options options;
    options.enginePath = fake::EnginePath();
    options.update = Fast();
    options.updateOrigins = {{"http://updates.example/zentstream/"}};
    CZentStreamSvr* svr = CZentStreamSvr::Create(options);
    ULONG id = 0;
    ASSERT_EQ(svr->StartStream(nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0, &id), S_OK);
    CComBSTR url(platform::AnsiToWide(c.url));
    EXPECT_EQ(c.kind == UpdateKind::Setup ? svr->CheckSetupVersion(url.get()) : svr->DownloadCodecs(id, url.get()), c.hr);
    ULONG state = 0;
    BSTR text = nullptr;
    svr->GetStreamState(id, &state, &text, nullptr);
    SysFreeString(text);
    // Read before Release, while the stream exists. The row with update.xml also expects 19: the
    // start state is queued although the updater then refuses the URL.
    EXPECT_EQ(state, c.kind == UpdateKind::Codecs && c.hr == S_OK ? 19u : 0u);  // a refused request queues nothing
    svr->Release();  // joins the updater's run
    const auto requests = fake::Engine().UrlRequests();
    ASSERT_EQ(requests.size(), c.fetched ? 1u : 0u);
    if (c.fetched) {
      EXPECT_EQ(requests[0].first, c.url + "/update.xml");
    }
  }
}
