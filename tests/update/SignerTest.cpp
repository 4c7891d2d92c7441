// Fixtures are made here at run time: keys and certificates with the OpenSSL
// C API, a minimal PE by hand, and an Authenticode signature (with the legacy
// time-stamp counter-signature) by a small generator on OpenSSL.
#include "update/Signer.h"
#include "platform/CodePage.h"
#include "tests/fake_engine/FakeEngineClient.h"
#include "update/MD5.h"
#include "update/Verify.h"
#include "update/Update.h"
#include <chrono>
#include <filesystem>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/update/SignerFixtures.h"

namespace {

struct Case {
  const char* name;
  std::function<Bytes()> make;
  bool pass;
  std::string expected = kSigner;
  const char* stdoutHas = nullptr;
  bool systemStore = false;
  // Where a flipped byte lands depends on the run's random keys (signature
  // lengths vary): it may break a decode, which then says so on stdout.
  bool stdoutMayVary = false;
};

// Keeps failure messages to the case name instead of a byte dump.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

Bytes Flip(Bytes b, std::size_t at) {
  b.at(at) ^= 0x01;
  return b;
}
Bytes Set32(Bytes b, std::size_t at, std::uint32_t v) {
  Put32(b, at, v);
  return b;
}
Bytes Set16(Bytes b, std::size_t at, std::uint16_t v) {
  Put16(b, at, v);
  return b;
}
Bytes With(Opus opus, Ts ts) {
  const World& w = TheWorld();
  SignSpec s{w.signer, w.signerKey, {}};
  s.opus = opus;
  s.ts = ts;
  return Sign(w, MinimalPe(), s);
}
Bytes SignedBy(X509* cert, std::vector<X509*> extra = {}) {
  const World& w = TheWorld();
  return Sign(w, MinimalPe(), {cert, w.signerKey, std::move(extra)});
}

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"Good", Good, true},
      {"ChecksumFieldIgnored", [] { return Set32(Good(), kChecksum, 0x1234); }, true},
      {"NoSignerSetting", Good, false, ""},
      {"ImageByteFlipped", [] { return Flip(Good(), 0x300); }, false},
      {"HeaderByteFlipped", [] { return Flip(Good(), kOpt + 8); }, false},
      {"SignatureBlobByteFlipped", [] { Bytes b = Good(); return Flip(b, b.size() - 120); }, false, kSigner, nullptr,
       false, true},
      {"WrongDisplayName", Good, false, "Vornik Media"},
      {"NameDiffersInCase", Good, false, "vornik media ltd"},
      {"UntrustedRoot", [] { return SignedBy(TheWorld().rogueSigner, {TheWorld().rogueCa}); }, false},
      {"SystemStoreDoesNotTrustTestRoot", Good, false, kSigner, nullptr, true},
      {"ExpiredCertificate", [] { return SignedBy(TheWorld().expired); }, false},
      {"NotForCodeSigning", [] { return SignedBy(TheWorld().emailOnly); }, false},
      {"DisplayNameFromFirstOrganisation", [] { return SignedBy(TheWorld().orgOnly); }, true, "First Org"},
      {"PublisherInfoMissing", [] { return With(Opus::None, Ts::Good); }, false},
      {"PublisherInfoUndecodable", [] { return With(Opus::Undecodable, Ts::Good); }, false, kSigner,
       "CryptDecodeObject failed with 8009310b\n"},
      {"CounterSignatureMissing", [] { return With(Opus::Good, Ts::None); }, false},
      {"CounterSignatureUndecodable", [] { return With(Opus::Good, Ts::Undecodable); }, false, kSigner,
       "CryptDecodeObject failed with 8009310b\n"},
      {"CounterSignatureByForeignKey", [] { return With(Opus::Good, Ts::ForeignKey); }, false},
      {"CounterSignatureWithoutSigningTime", [] { return With(Opus::Good, Ts::NoTime); }, false},
      {"TruncatedFile", [] { Bytes b = Good(); b.resize(b.size() - 100); return b; }, false},
      {"TruncatedCertificateTable", [] {
         Bytes b = Good();
         b.resize(b.size() - 100);
         return Set32(b, kCertDir + 4, static_cast<std::uint32_t>(b.size() - 0x400));
       }, false},
      {"TrailingDataAfterTable", [] { Bytes b = Good(); b.insert(b.end(), 8, 0); return b; }, false},
      {"Unsigned", MinimalPe, false},
      {"Empty", [] { return Bytes{}; }, false},
      {"OnlyMz", [] { return Bytes{'M', 'Z'}; }, false},
      {"PeOffsetHuge", [] { return Set32(Good(), 0x3c, 0xfffffff0u); }, false},
      {"PeOffsetAtEnd", [] { Bytes b = Good(); return Set32(b, 0x3c, static_cast<std::uint32_t>(b.size() - 10)); }, false},
      {"OptionalHeaderSizeHuge", [] { return Set16(Good(), kPeOff + 4 + 16, 0xffff); }, false},
      {"OptionalHeaderTooSmall", [] { return Set16(Good(), kPeOff + 4 + 16, 100); }, false},
      {"BadOptionalMagic", [] { return Set16(Good(), kOpt, 0x999); }, false},
      {"TooFewDirectories", [] { return Set32(Good(), kOpt + 92, 4); }, false},
      {"CertTableOffsetPastEnd", [] { return Set32(Good(), kCertDir, 0xfffffff8u); }, false},
      {"CertTableSizeHuge", [] { return Set32(Good(), kCertDir + 4, 0xfffffff8u); }, false},
      {"CertTableInsideHeaders", [] { return Set32(Good(), kCertDir, 8); }, false},
      {"WinCertificateLengthHuge", [] { return Set32(Good(), 0x400, 0xffffffffu); }, false},
      {"WinCertificateWrongType", [] { return Set16(Good(), 0x406, 0x0001); }, false},
  };
  return cases;
}

class SignerCase : public ::testing::TestWithParam<Case> {};

TEST_P(SignerCase, Check) {
  const Case& c = GetParam();
  const std::string path = TempPath(std::string(c.name) + ".exe");
  WriteFile(path, c.make());
  const SignerPolicy policy{c.expected, c.systemStore ? std::string() : TheWorld().bundle};
  ::testing::internal::CaptureStdout();
  const bool ok = CheckSigner(path, policy);
  const std::string out = ::testing::internal::GetCapturedStdout();
  std::remove(path.c_str());
  EXPECT_EQ(ok, c.pass);
  if (c.stdoutHas) {
    EXPECT_EQ(out, c.stdoutHas);
  } else if (!c.stdoutMayVary) {
    EXPECT_EQ(out, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SignerCase, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(Signer, MissingFileAndBadTrustStoreFail) {
  EXPECT_FALSE(CheckSigner(TempPath("does-not-exist.exe"), {kSigner, TheWorld().bundle}));
  const std::string path = TempPath("good.exe");
  WriteFile(path, Good());
  EXPECT_FALSE(CheckSigner(path, {kSigner, TempPath("no-bundle.pem")}));
  EXPECT_TRUE(CheckSigner(path, {kSigner, TheWorld().bundle}));
  std::remove(path.c_str());
}

TEST(Signer, ParseOnlyAcceptsGoodAndRejectsMangled) {
  const Bytes good = Good();
  EXPECT_TRUE(signer_detail::ParseOnly(good.data(), good.size()));
  // Every prefix: never reads past the end (the sanitizer build checks that).
  for (std::size_t n = 0; n < good.size(); n += 7) {
    Bytes cut(good.begin(), good.begin() + n);
    EXPECT_FALSE(signer_detail::ParseOnly(cut.data(), cut.size()));
  }
}

TEST(Signer, SimpleDisplayNameOrder) {
  const World& w = TheWorld();
  EVP_PKEY* k = w.signerKey;
  auto name = [&](const CertSpec& spec) {
    X509* x = MakeCert(spec, k, w.ca, w.caKey);
    unsigned char* der = nullptr;
    const int n = i2d_X509(x, &der);
    std::string r = signer_detail::SimpleDisplayName(der, static_cast<std::size_t>(n));
    OPENSSL_free(der);
    X509_free(x);
    return r;
  };
  EXPECT_EQ(name({{{"O", "Org"}, {"OU", "Unit"}, {"CN", "Common"}}}), "Common");
  EXPECT_EQ(name({{{"O", "Org"}, {"OU", "Unit"}}}), "Unit");
  EXPECT_EQ(name({{{"C", "GB"}, {"O", "Org"}}}), "Org");
  EXPECT_EQ(name({{{"C", "GB"}, {"emailAddress", "a@b.example"}}}), "a@b.example");
  EXPECT_EQ(name({{{"C", "GB"}, {"L", "Leeds"}}}), "GB");
}

// Cross-check of the image digest against an independent implementation.
TEST(Signer, OsslsigncodeAgreesOnImageDigest) {
  if (std::system("command -v osslsigncode >/dev/null 2>&1") != 0) GTEST_SKIP() << "osslsigncode not installed";
  const std::string path = TempPath("cross.exe");
  WriteFile(path, Good());
  const std::string cmd = "osslsigncode verify -in " + path + " -CAfile " + TheWorld().bundle + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  std::array<char, 512> buf{};
  while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
  pclose(p);
  std::remove(path.c_str());
  auto field = [&](const std::string& key) {
    const std::size_t at = out.find(key);
    if (at == std::string::npos) return std::string();
    const std::size_t colon = out.find(':', at);
    const std::size_t eol = out.find('\n', colon);
    std::string v = out.substr(colon + 1, eol - colon - 1);
    v.erase(0, v.find_first_not_of(' '));
    return v;
  };
  const std::string current = field("Current message digest");
  const std::string calculated = field("Calculated message digest");
  ASSERT_FALSE(current.empty()) << out;
  EXPECT_EQ(current, calculated) << out;
}

}  // namespace

// The whole updater run over the fake engine: a correctly signed package
// with the right digest is downloaded, checked and run; then nothing of it
// is left on disk.
TEST(Signer, UpdaterInstallsASignedPackage) {
  fake::Engine().Reset();
  const Bytes package = Good();
  const std::string data(package.begin(), package.end());
  CMD5 md5;
  md5.AddData(data.data(), static_cast<int32_t>(data.size()));
  const std::string hex = FinishHex(md5);

  fake::Script script;
  script.vodSource = true;
  script.vodData = data;
  script.vodFileSize = data.size();
  fake::Engine().SetScript(script);
  fake::Engine().SetUrlInfo(std::string("\xEF\xBB\xBF<zentmsupdate><zentcodecs url=\"zentmsd://h/vod/cid=7&amp;hash=ab&amp;"
                                        "mime=b&amp;time=1&amp;bitrate=1&amp;size=") +
                                std::to_string(data.size()) + "|codecs\" md5=\"" + hex + "\"/></zentmsupdate>",
                            0);
  // A runner stands in for the machine that would run the package.
  const std::string log = TempPath("runner.log");
  const std::string runner = TempPath("runner.sh");
  {
    std::ofstream(runner) << "#!/bin/sh\ncat \"$1\" | head -c 2 > '" << log << "'\nexit 0\n";
  }
  ::chmod(runner.c_str(), 0700);

  CUpdate::Options options;
  options.enginePath = fake::EnginePath();
  options.pollPeriod = std::chrono::milliseconds(5);
  options.stun = "s";
  options.runner = runner;
  options.signer = kSigner;
  options.trustStore = TheWorld().bundle;
  CUpdate update(options);
  ASSERT_TRUE(update.StartRun("http://u", UpdateKind::Codecs));
  // Emit finds an instance only once it is initialised, and the task may be
  // between creating and starting it.
  for (int i = 0; i < 5000 && !fake::Engine().GetRecord(0).startCalled; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  fake::Engine().Emit(1, zentcore::kEventStartResult, 1, 0);
  for (int i = 0; i < 10000 && !update.IsFinished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(update.IsFinished());
  EXPECT_TRUE(update.HasInstalled());
  std::ifstream in(log);
  std::string head;
  std::getline(in, head);
  EXPECT_EQ(head, "MZ");  // the runner was handed the package itself
  const std::string path = platform::WideToAnsi(update.LastManifest().downloadPath);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(path).parent_path()));
  std::remove(runner.c_str());
  std::remove(log.c_str());
}
