// Fixtures are made here at run time: keys and certificates with the OpenSSL
// C API, a minimal PE by hand, and an Authenticode signature (time-stamped
// with a legacy counter-signature or an RFC 3161 token) by a small generator
// on OpenSSL. Every case runs with both kinds of time stamp.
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

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/update/SignerFixtures.h"

namespace {

enum class Trust { Bundle, System, BundleWithRevocations };

struct Case {
  const char* name;
  std::function<Bytes(Stamp)> make;
  bool pass;
  std::string expected = kSigner;
  const char* stdoutHas = nullptr;
  Trust trust = Trust::Bundle;
  // Where a flipped byte lands depends on the run's random keys (signature
  // lengths vary): it may break a decode, which then says so on stdout.
  bool stdoutMayVary = false;
  bool legacyOnly = false;  // a fault only the counter-signature can have
};

struct StampedCase {
  Case c;
  Stamp stamp;
};

// Keeps failure messages to the case name instead of a byte dump.
void PrintTo(const StampedCase& c, std::ostream* os) { *os << c.c.name; }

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
Bytes With(Stamp stamp, Opus opus, Ts ts) {
  const World& w = TheWorld();
  SignSpec s{w.signer, w.signerKey, {}};
  s.opus = opus;
  s.ts = ts;
  s.stamp = stamp;
  return Sign(w, MinimalPe(), s);
}
// Signed by cert, time-stamped by tsa (null: the usual authority) at now + at.
Bytes SignedBy(Stamp stamp, X509* cert, std::vector<X509*> extra = {}, long at = 0, X509* tsa = nullptr) {
  const World& w = TheWorld();
  SignSpec s{cert, w.signerKey, std::move(extra)};
  s.stamp = stamp;
  s.stampAt = at;
  s.tsa = tsa;
  return Sign(w, MinimalPe(), s);
}
Bytes Unsigned(Stamp) { return MinimalPe(); }

// The signature value of the package's signer info, or of its time stamp's.
Bytes SignatureValue(const Bytes& b, bool ofTheStamp) {
  const std::size_t table = b[kCertDir] | b[kCertDir + 1] << 8 | b[kCertDir + 2] << 16 | b[kCertDir + 3] << 24;
  const unsigned char* p = b.data() + table + 8;
  PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(b.size() - table - 8));
  FIXTURE_CHECK_EQ(p7 != nullptr, true);
  PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7), 0);
  PKCS7_SIGNER_INFO* chosen = si;
  PKCS7_SIGNER_INFO* legacy = nullptr;
  PKCS7* token = nullptr;
  if (ofTheStamp) {
    if (ASN1_TYPE* counter = PKCS7_get_attribute(si, NID_pkcs9_countersignature)) {
      const unsigned char* q = counter->value.sequence->data;
      chosen = legacy = d2i_PKCS7_SIGNER_INFO(nullptr, &q, counter->value.sequence->length);
    } else {
      ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.4.1.311.3.3.1", 1);
      X509_ATTRIBUTE* attr = X509at_get_attr(si->unauth_attr, X509at_get_attr_by_OBJ(si->unauth_attr, oid, -1));
      ASN1_OBJECT_free(oid);
      ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attr, 0);
      const unsigned char* q = value->value.sequence->data;
      token = d2i_PKCS7(nullptr, &q, value->value.sequence->length);
      chosen = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(token), 0);
    }
  }
  Bytes value(chosen->enc_digest->data, chosen->enc_digest->data + chosen->enc_digest->length);
  PKCS7_SIGNER_INFO_free(legacy);
  PKCS7_free(token);
  PKCS7_free(p7);
  return value;
}

// One byte of a signer info's signature algorithm flipped: ecdsa-with-SHA256
// (1.2.840.10045.4.3.2) becomes 1.2.840.10173.4.3.2, which no one knows. The
// identifier sits just before the signature value, and no signature covers it.
Bytes FlipSignatureAlgorithm(Bytes b, bool ofTheStamp) {
  const Bytes value = SignatureValue(b, ofTheStamp);
  const auto at = std::search(b.begin(), b.end(), value.begin(), value.end());
  const Bytes ecdsaSha256 = Oid("1.2.840.10045.4.3.2");
  const auto oid = std::find_end(b.begin(), at, ecdsaSha256.begin(), ecdsaSha256.end());
  FIXTURE_CHECK_EQ(oid != at && at != b.end(), true);
  oid[5] ^= 0x01;  // 0xCE 0x3D (10045) to 0xCF 0x3D (10173)
  return b;
}

const std::vector<Case>& Cases() {
  const World& w = TheWorld();
  static const std::vector<Case> cases = {
      {"Good", Good, true},
      {"ChecksumFieldIgnored", [](Stamp k) { return Set32(Good(k), kChecksum, 0x1234); }, true},
      {"NoSignerSetting", Good, false, ""},
      {"ImageByteFlipped", [](Stamp k) { return Flip(Good(k), 0x300); }, false},
      {"HeaderByteFlipped", [](Stamp k) { return Flip(Good(k), kOpt + 8); }, false},
      {"SignatureBlobByteFlipped", [](Stamp k) { Bytes b = Good(k); return Flip(b, b.size() - 120); }, false, kSigner,
       nullptr, Trust::Bundle, true},
      {"WrongDisplayName", Good, false, "Vornik Media"},
      {"NameDiffersInCase", Good, false, "vornik media ltd"},
      {"UntrustedRoot", [&](Stamp k) { return SignedBy(k, w.rogueSigner, {w.rogueCa}); }, false},
      {"SystemStoreDoesNotTrustTestRoot", Good, false, kSigner, nullptr, Trust::System},
      {"ExpiredCertificate", [&](Stamp k) { return SignedBy(k, w.expired); }, false},
      {"NotForCodeSigning", [&](Stamp k) { return SignedBy(k, w.emailOnly); }, false},
      {"DisplayNameFromFirstOrganisation", [&](Stamp k) { return SignedBy(k, w.orgOnly); }, true, "First Org"},
      {"PublisherInfoMissing", [](Stamp k) { return With(k, Opus::None, Ts::Good); }, false},
      {"PublisherInfoUndecodable", [](Stamp k) { return With(k, Opus::Undecodable, Ts::Good); }, false, kSigner,
       "CryptDecodeObject failed with 8009310b\n"},
      {"CounterSignatureMissing", [](Stamp k) { return With(k, Opus::Good, Ts::None); }, false},
      {"CounterSignatureUndecodable", [](Stamp k) { return With(k, Opus::Good, Ts::Undecodable); }, false, kSigner,
       "CryptDecodeObject failed with 8009310b\n"},
      {"CounterSignatureByForeignKey", [](Stamp k) { return With(k, Opus::Good, Ts::ForeignKey); }, false},
      {"CounterSignatureWithoutSigningTime", [](Stamp k) { return With(k, Opus::Good, Ts::NoTime); }, false, kSigner,
       nullptr, Trust::Bundle, false, true},
      {"TimeStampOverOtherBytes", [](Stamp k) { return With(k, Opus::Good, Ts::WrongImprint); }, false},
      // The chains are judged at the time stamp's time.
      {"StampInsideExpiredCertificate", [&](Stamp k) { return SignedBy(k, w.expired, {}, -36 * 3600); }, true},
      {"StampAfterExpiry", [&](Stamp k) { return SignedBy(k, w.expired, {}, -12 * 3600); }, false},
      {"StampBeforeCertificateStart", [&](Stamp k) { return SignedBy(k, w.signer, {}, -2 * kDay); }, false},
      {"ExpiredAuthorityValidWhenItSigned",
       [&](Stamp k) { return SignedBy(k, w.expired, {}, -36 * 3600, w.tsExpired); }, true},
      {"StampAfterAuthorityExpired", [&](Stamp k) { return SignedBy(k, w.signer, {}, 0, w.tsExpired); }, false},
      {"UntrustedAuthority", [&](Stamp k) { return SignedBy(k, w.signer, {w.rogueCa}, 0, w.tsRogue); }, false},
      // The list is dated after the time stamp and still counts.
      {"RevokedAuthority", [&](Stamp k) { return SignedBy(k, w.signer, {}, -2 * 3600, w.tsRevoked); }, false,
       kSigner, nullptr, Trust::BundleWithRevocations},
      {"RevokedAuthorityWithoutTheList", [&](Stamp k) { return SignedBy(k, w.signer, {}, -2 * 3600, w.tsRevoked); },
       true},
      {"RevokedSigner", [&](Stamp k) { return SignedBy(k, w.signerRevoked); }, false, kSigner, nullptr,
       Trust::BundleWithRevocations},
      {"GoodWithRevocationList", Good, true, kSigner, nullptr, Trust::BundleWithRevocations},
      {"TruncatedFile", [](Stamp k) { Bytes b = Good(k); b.resize(b.size() - 100); return b; }, false},
      {"TruncatedCertificateTable", [](Stamp k) {
         Bytes b = Good(k);
         b.resize(b.size() - 100);
         return Set32(b, kCertDir + 4, static_cast<std::uint32_t>(b.size() - 0x400));
       }, false},
      {"TrailingDataAfterTable", [](Stamp k) { Bytes b = Good(k); b.insert(b.end(), 8, 0); return b; }, false},
      {"Unsigned", Unsigned, false},
      {"Empty", [](Stamp) { return Bytes{}; }, false},
      {"OnlyMz", [](Stamp) { return Bytes{'M', 'Z'}; }, false},
      {"PeOffsetHuge", [](Stamp k) { return Set32(Good(k), 0x3c, 0xfffffff0u); }, false},
      {"PeOffsetAtEnd", [](Stamp k) { Bytes b = Good(k); return Set32(b, 0x3c, static_cast<std::uint32_t>(b.size() - 10)); }, false},
      {"OptionalHeaderSizeHuge", [](Stamp k) { return Set16(Good(k), kPeOff + 4 + 16, 0xffff); }, false},
      {"OptionalHeaderTooSmall", [](Stamp k) { return Set16(Good(k), kPeOff + 4 + 16, 100); }, false},
      {"BadOptionalMagic", [](Stamp k) { return Set16(Good(k), kOpt, 0x999); }, false},
      {"TooFewDirectories", [](Stamp k) { return Set32(Good(k), kOpt + 92, 4); }, false},
      {"CertTableOffsetPastEnd", [](Stamp k) { return Set32(Good(k), kCertDir, 0xfffffff8u); }, false},
      {"CertTableSizeHuge", [](Stamp k) { return Set32(Good(k), kCertDir + 4, 0xfffffff8u); }, false},
      {"CertTableInsideHeaders", [](Stamp k) { return Set32(Good(k), kCertDir, 8); }, false},
      {"WinCertificateLengthHuge", [](Stamp k) { return Set32(Good(k), 0x400, 0xffffffffu); }, false},
      {"WinCertificateWrongType", [](Stamp k) { return Set16(Good(k), 0x406, 0x0001); }, false},
      {"SignatureAlgorithmUnknown", [](Stamp k) { return FlipSignatureAlgorithm(Good(k), false); }, false},
      {"TimeStampAlgorithmUnknown", [](Stamp k) { return FlipSignatureAlgorithm(Good(k), true); }, false},
  };
  return cases;
}

std::vector<StampedCase> StampedCases() {
  std::vector<StampedCase> out;
  for (Stamp stamp : {Stamp::Legacy, Stamp::Rfc3161})
    for (const Case& c : Cases())
      if (stamp == Stamp::Legacy || !c.legacyOnly) out.push_back({c, stamp});
  return out;
}

std::string TrustStore(Trust trust) {
  switch (trust) {
    case Trust::System: return std::string();
    case Trust::BundleWithRevocations: return TheWorld().crlBundle;
    case Trust::Bundle: break;
  }
  return TheWorld().bundle;
}

// What the log is told about a refusal (its start), for the cases an
// administrator must be able to tell apart; every other refusal gives some
// reason too.
const char* Refusal(const std::string& name) {
  static const std::map<std::string, const char*> refusals = {
      {"NoSignerSetting", "no signer is set"},
      {"Unsigned", "no Authenticode signature"},
      {"ImageByteFlipped", "the image digest does not match the file"},
      {"WrongDisplayName", "signed by \"Vornik Media Ltd\", not by the signer set"},
      {"UntrustedRoot", "the signer's certificate is not trusted (self-signed certificate in certificate chain)"},
      {"ExpiredCertificate", "the signer's certificate is not trusted (certificate has expired)"},
      {"RevokedSigner", "the signer's certificate is revoked"},
      {"RevokedAuthority", "the time-stamping authority's certificate is revoked"},
      {"UntrustedAuthority", "the time-stamping authority's certificate is not trusted ("},
      {"CounterSignatureMissing", "no time stamp"},
      {"CounterSignatureUndecodable", "the time stamp does not decode"},
      {"CounterSignatureWithoutSigningTime", "the time stamp has no time that decodes"},
      {"SignatureAlgorithmUnknown", "the signature algorithm 1.2.840.10173.4.3.2 is unknown"},
      {"TimeStampAlgorithmUnknown", "the time stamp's signature algorithm 1.2.840.10173.4.3.2 is unknown"},
  };
  const auto it = refusals.find(name);
  return it == refusals.end() ? nullptr : it->second;
}

class SignerCase : public ::testing::TestWithParam<StampedCase> {};

TEST_P(SignerCase, Check) {
  const Case& c = GetParam().c;
  const std::string path = TempPath(std::string(c.name) + ".exe");
  WriteFile(path, c.make(GetParam().stamp));
  const SignerPolicy policy{c.expected, TrustStore(c.trust)};
  ::testing::internal::CaptureStdout();
  std::string refusal;
  const bool ok = CheckSigner(path, policy, &refusal);
  const std::string out = ::testing::internal::GetCapturedStdout();
  std::remove(path.c_str());
  EXPECT_EQ(ok, c.pass);
  EXPECT_EQ(refusal.empty(), c.pass) << refusal;
  if (const char* expected = Refusal(c.name)) {
    EXPECT_EQ(refusal.substr(0, std::strlen(expected)), expected);
  }
  if (c.stdoutHas) {
    EXPECT_EQ(out, c.stdoutHas);
  } else if (!c.stdoutMayVary) {
    EXPECT_EQ(out, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SignerCase, ::testing::ValuesIn(StampedCases()),
                         [](const ::testing::TestParamInfo<StampedCase>& i) {
                           return std::string(i.param.stamp == Stamp::Legacy ? "Legacy_" : "Rfc3161_") + i.param.c.name;
                         });

TEST(Signer, MissingFileAndBadTrustStoreFail) {
  EXPECT_FALSE(CheckSigner(TempPath("does-not-exist.exe"), {kSigner, TheWorld().bundle}));
  const std::string path = TempPath("good.exe");
  WriteFile(path, Good());
  EXPECT_FALSE(CheckSigner(path, {kSigner, TempPath("no-bundle.pem")}));
  EXPECT_TRUE(CheckSigner(path, {kSigner, TheWorld().bundle}));
  std::remove(path.c_str());
}

TEST(Signer, ParseOnlyAcceptsGoodAndRejectsMangled) {
  for (Stamp stamp : {Stamp::Legacy, Stamp::Rfc3161}) {
    const Bytes good = Good(stamp);
    EXPECT_TRUE(signer_detail::ParseOnly(good.data(), good.size()));
    // Every prefix: never reads past the end (the sanitizer build checks that).
    for (std::size_t n = 0; n < good.size(); n += 7) {
      Bytes cut(good.begin(), good.begin() + n);
      EXPECT_FALSE(signer_detail::ParseOnly(cut.data(), cut.size()));
    }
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

std::string RunCommand(const std::string& cmd, int* status = nullptr) {
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return std::string();
  std::string out;
  std::array<char, 512> buf{};
  while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
  const int rc = pclose(p);
  if (status) *status = rc;
  return out;
}

bool HaveOsslsigncode() { return std::system("command -v osslsigncode >/dev/null 2>&1") == 0; }

// Cross-check of the image digest against an independent implementation.
TEST(Signer, OsslsigncodeAgreesOnImageDigest) {
  if (!HaveOsslsigncode()) GTEST_SKIP() << "osslsigncode not installed";
  const std::string path = TempPath("cross.exe");
  WriteFile(path, Good());
  const std::string out = RunCommand("osslsigncode verify -in " + path + " -CAfile " + TheWorld().bundle);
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

// Whatever the check accepts, an independent Authenticode verifier accepts
// too, with the same trust and revocation lists, for both kinds of time stamp.
TEST(Signer, OsslsigncodeAcceptsEveryAcceptedCase) {
  if (!HaveOsslsigncode()) GTEST_SKIP() << "osslsigncode not installed";
  for (const StampedCase& sc : StampedCases()) {
    if (!sc.c.pass) continue;
    SCOPED_TRACE(std::string(sc.stamp == Stamp::Legacy ? "legacy " : "RFC 3161 ") + sc.c.name);
    const std::string path = TempPath("accepted.exe");
    WriteFile(path, sc.c.make(sc.stamp));
    const std::string store = TrustStore(sc.c.trust);
    std::string cmd = "osslsigncode verify -in " + path + " -CAfile " + store + " -TSA-CAfile " + store;
    if (sc.c.trust == Trust::BundleWithRevocations) cmd += " -CRLfile " + store + " -TSA-CRLfile " + store;
    int status = -1;
    const std::string out = RunCommand(cmd, &status);
    std::remove(path.c_str());
    EXPECT_EQ(status, 0) << out;
  }
}

}  // namespace

// The process's service log goes to a folder of this run's own (made by the
// test that reads it); set before anything logs, as the log's place is fixed
// by its first line.
const std::string kServiceLogFolder = [] {
  const std::string folder = TempPath("logs");
  ::setenv("LOGS_DIRECTORY", folder.c_str(), 1);
  return folder;
}();

// The whole updater run over the fake engine: a correctly signed package
// with the right digest is downloaded, checked and run, and nothing of it is
// left on disk; each way it can end is one line in the service log.
TEST(Signer, UpdaterRunsOnlyASignedPackageAndLogsWhy) {
  const Bytes package = Good();
  const std::string data(package.begin(), package.end());
  CMD5 md5;
  md5.AddData(data.data(), static_cast<int32_t>(data.size()));
  const std::string hex = FinishHex(md5);
  const std::string log = TempPath("runner.log");
  const std::string runner = TempPath("runner.sh");
  const std::string serviceLog = kServiceLogFolder + "/log.txt";
  ::mkdir(kServiceLogFolder.c_str(), 0700);
  struct Case {
    const char* what;
    std::string digest;
    std::string signer;
    int exit;
    bool installed;
    std::string line;  // RUNNER stands for the runner's path
  } cases[] = {
      {"installed", hex, kSigner, 0, true,
       "Codec package \"codecs.exe\" 2.1 installed: the runner \"RUNNER\" exited with status 0."},
      {"installer fails", hex, kSigner, 3, false,
       "Codec package \"codecs.exe\" 2.1 not installed: the runner \"RUNNER\" exited with status 3."},
      {"wrong MD5", std::string(32, '0'), kSigner, 0, false,
       "Codec package \"codecs.exe\" 2.1 refused: its MD5 is not the one the manifest gives."},
      {"wrong signer", hex, "Other Ltd", 0, false,
       "Codec package \"codecs.exe\" 2.1 refused: signed by \"Vornik Media Ltd\", not by the signer set."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake::Engine().Reset();
    std::remove(serviceLog.c_str());
    std::remove(log.c_str());
    fake::Script script;
    script.vodSource = true;
    script.vodData = data;
    script.vodFileSize = data.size();
    fake::Engine().SetScript(script);
    fake::Engine().SetUrlInfo(std::string("\xEF\xBB\xBF<zentmsupdate><zentcodecs url=\"zentmsd://h/vod/cid=7&amp;hash=ab&amp;"
                                          "mime=b&amp;time=1&amp;bitrate=1&amp;size=") +
                                  std::to_string(data.size()) + "|codecs\" version=\"2.1\" md5=\"" + c.digest +
                                  "\"/></zentmsupdate>",
                              0);
    // A runner stands in for the machine that would run the package.
    std::ofstream(runner) << "#!/bin/sh\ncat \"$1\" | head -c 2 > '" << log << "'\nexit " << c.exit << "\n";
    ::chmod(runner.c_str(), 0700);

    CUpdate::Options options;
    options.enginePath = fake::EnginePath();
    options.pollPeriod = std::chrono::milliseconds(5);
    options.stun = "s";
    options.runner = runner;
    options.signer = c.signer;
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
    EXPECT_EQ(update.HasInstalled(), c.installed);
    std::ifstream in(log);
    std::string head;
    std::getline(in, head);
    EXPECT_EQ(head, c.digest == hex && c.signer == kSigner ? "MZ" : "");  // the runner was handed the package itself
    const std::string path = platform::WideToAnsi(update.LastManifest().downloadPath);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(path).parent_path()));

    std::ifstream logged(serviceLog);
    std::string line, last;
    int lines = 0;
    for (; std::getline(logged, line); ++lines) last = line;
    std::string expected = c.line;
    if (const size_t at = expected.find("RUNNER"); at != std::string::npos) expected.replace(at, 6, runner);
    EXPECT_EQ(lines, 1);
    EXPECT_EQ(last.substr(last.find("] ") + 2), expected);
  }
  std::remove(runner.c_str());
  std::remove(log.c_str());
  std::filesystem::remove_all(kServiceLogFolder);
}
