// The updater end to end through the HTTP engine: the manifest through
// Plugin_GetURLInfo, the package through a VOD instance whose login answer
// is the package, the download task reading the engine's cache, then the
// digest and signature checks and the run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "platform/CodePage.h"
#include "tests/engines/p2pcore/EngineClient.h"
#include "tests/engines/p2pcore/TestServer.h"
#include "tests/update/SignerFixtures.h"
#include "update/MD5.h"
#include "update/Verify.h"
#include "update/Update.h"

namespace {

// Serves a fixture package and a manifest naming its locator and MD5 from one loopback server,
// then lets CUpdate fetch, check and run it while the test polls. The digest and the size in the
// locator are taken from the same bytes the server hands out, so changing one without the others
// fails the run. Proof of the run comes from outside the updater: a shell script set as runner
// writes a log that is read back after the finish.
TEST(HttpEngineUpdate, UpdaterInstallsAPackageFetchedThroughTheEngine) {
  const Bytes package = Good();
  const std::string data(package.begin(), package.end());
  CMD5 md5;
  md5.AddData(data.data(), static_cast<int32_t>(data.size()));
  const std::string hex = FinishHex(md5);

  httptest::CTestServer server;
  // The locator lands inside an XML attribute, so its ampersands are written escaped; a bare one
  // would make the manifest malformed.
  const std::string locator = "zentmsd://127.0.0.1:" + std::to_string(server.Port()) +
                              "/vod/cid=7&amp;hash=ab&amp;mime=b&amp;time=1&amp;bitrate=1&amp;size=" +
                              std::to_string(data.size()) + "|codecs";
  // The manifest opens with a UTF-8 byte order mark, which the updater has to get past.
  server.Serve("/updates/update.xml", "\xEF\xBB\xBF<zentmsupdate><zentcodecs url=\"" + locator + "\" md5=\"" + hex +
                                          "\"/></zentmsupdate>");
  server.Serve("/cgi-bin/vod.fcgi", data);

  const std::string log = TempPath("engine-runner.log");
  const std::string runner = TempPath("engine-runner.sh");
  // The temporary stream closes with this statement, so the script is complete before it is run.
  // It keeps the first two bytes of its first argument.
  std::ofstream(runner) << "#!/bin/sh\nhead -c 2 \"$1\" > '" << log << "'\nexit 0\n";
  ::chmod(runner.c_str(), 0700);

  CUpdate::Options options;
  options.enginePath = httptest::EnginePath();
  options.pollPeriod = std::chrono::milliseconds(5);
  options.stun = "s";
  options.runner = runner;
  options.signer = kSigner;
  options.trustStore = TheWorld().bundle;
  CUpdate update(options);
  ASSERT_TRUE(update.StartRun(server.Url("/updates"), UpdateKind::Codecs));
  // 10000 sleeps of 1 ms give the run at least ten seconds.
  for (int i = 0; i < 10000 && !update.IsFinished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(update.IsFinished());
  EXPECT_TRUE(update.HasInstalled());
  EXPECT_EQ(server.Hits("/cgi-bin/vod.fcgi"), 1);
  std::ifstream in(log);
  std::string head;
  std::getline(in, head);
  EXPECT_EQ(head, "MZ");
  const std::string path = platform::WideToAnsi(update.LastManifest().downloadPath);
  // The folder that held the download must go too, not just the file.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(path).parent_path()));
  std::remove(runner.c_str());
  std::remove(log.c_str());
}

}  // namespace
