/*
 * Runs the configuration readers, the port block and the access password against real files in a
 * scratch folder. The Settings fixture points the two XDG variables there before a test body
 * starts, so the code under test finds its paths inside it. WriteIni supplies the configuration,
 * ReadBlock looks at the port block as a client would, and TraceCapture takes over the global
 * trace sink to read back log lines. The password tests revolve around stored forms of one
 * password, "tansy", and end by running the command-line tool that makes such settings.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/Ini.h"
#include "platform/Settings.h"
#include "platform/TraceLog.h"
#include "soap/AccessPassword.h"
#include "soap/PortBlock.h"
#include "soap/SoapSettings.h"
#include "update/UpdateSettings.h"

namespace fs = std::filesystem;

namespace {

// Private runtime and configuration folders for every test, so nothing here
// reads the machine's settings or writes the real port block.
class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before anything that can fail, because TearDown runs even after a fatal failure in
    // SetUp and restores from these values.
    for (auto& [name, saved] : saved_)
      if (const char* value = std::getenv(name)) saved = value;
    std::string pattern = (fs::temp_directory_path() / "zent-settings-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, so pattern holds the folder's
    // real name afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    runtime_ = root_ / "run";
    config_ = root_ / "xdg";
    fs::create_directory(runtime_);
    // The runtime folder must be private to its owner or another one is chosen in its place, so
    // the mode is set regardless of the umask.
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directory(config_);
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", config_.c_str(), 1);
  }
  void TearDown() override {
    for (auto& [name, saved] : saved_)
      if (saved)
        ::setenv(name, saved->c_str(), 1);
      else
        ::unsetenv(name);
    fs::remove_all(root_);
  }

  fs::path IniFile() const { return config_ / "corbelix" / "zentocx3" / "zentocx.ini"; }
  // Replaces the whole file on each call, which lets a test go through several configurations.
  // Binary mode keeps the bytes exactly as given.
  void WriteIni(const std::string& text) {
    fs::create_directories(IniFile().parent_path());
    std::ofstream(IniFile(), std::ios::binary) << text;
  }
  // What a local client finds in the block: its text up to the first zero.
  std::string ReadBlock(const std::string& name) const {
    std::ifstream in(runtime_ / name, std::ios::binary);
    std::string text;
    // The block has a fixed size, so whatever follows the first zero is not part of the text.
    std::getline(in, text, '\0');
    return text;
  }

  // An empty optional means that the variable was not set, which TearDown tells apart from a
  // variable set to an empty value.
  std::pair<const char*, std::optional<std::string>> saved_[2] = {{"XDG_RUNTIME_DIR", {}}, {"XDG_CONFIG_DIRS", {}}};
  fs::path root_, runtime_, config_;
};

// Installs a sink without prefixes for its lifetime and reads back its lines.
class TraceCapture {
 public:
  // Members are initialised in the order of their declaration, so data_ and size_ must stay ahead
  // of file_, and file_ ahead of sink_.
  TraceCapture() : file_(open_memstream(&data_, &size_)), sink_(file_, 0) { g_traceSink = &sink_; }
  ~TraceCapture() {
    // Uninstalled before the stream closes, so that no later trace reaches a closed file. The
    // pointer goes back to null and not to an earlier sink, so two captures must not overlap.
    g_traceSink = nullptr;
    std::fclose(file_);
    std::free(data_);
  }
  std::string Text() {
    std::fflush(file_);
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  std::FILE* file_;
  TraceSink sink_;
};

// "sha256$<salt>$<digest>" of "tansy" with the salt 00 11 22 ... ff.
const std::string kSalt = "00112233445566778899aabbccddeeff";
const std::string kTansyDigest = "7bc2ec4e9788dd6ecf9713b147a8a2a89599a613df5c57e57bf1331b4f347f95";
// Built from the two strings above, which must stay defined before it, since globals of one file
// are initialised in order.
const std::string kTansy = "sha256$" + kSalt + "$" + kTansyDigest;
// "tansy" as zentstream-passwd stores it (yescrypt), and in other forms of
// the system's password hashing.
const std::string kTansyYescrypt = "$y$j9T$iSdsvdo8NynNbxcPrWOT70$N1LxrzcDWsqDLDTzBit6bin3oH6X0Jx.usKGIcKlf7/";
const std::string kTansySha512Crypt =
    "$6$0011aabbccdd$P3uxKc7V9LbhxVEKdC1Y.8YidEFdxvcVtB1AIoeNwI/utORORs0uQvvlDpoWXuAUxdTux/1ayJhJbIH5svhUZ0";
const std::string kTansyMd5Crypt = "$1$0011aabb$aD1w1VcayouJOB/GL00F20";
const std::string kTansyCheapSha256Crypt =
    "$5$rounds=1000$0011aabb$RIJA6g.DzQLozS0GF9zAwDC/jELMSCbcZHx3rALAgl4";

}  // namespace

TEST_F(Settings, IniPathCreatesItsFoldersButNotTheFile) {
  // Asking for the path has a side effect: the folders leading to the file are created, but the
  // file itself is not.
  EXPECT_EQ(GetIniPath(), IniFile().string());
  EXPECT_TRUE(fs::is_directory(IniFile().parent_path()));
  EXPECT_FALSE(fs::exists(IniFile()));

  // Without a common application-data folder there is no path and nothing to read.
  ::setenv("XDG_CONFIG_DIRS", (root_ / "missing").c_str(), 1);
  // A missing base folder is not created. The path is then empty, and a reader that depends on it
  // returns its empty result.
  EXPECT_EQ(GetIniPath(), "");
  EXPECT_EQ(ReadUpdateUrl(), "");
  EXPECT_FALSE(fs::exists(root_ / "missing"));
}

TEST_F(Settings, IniReadsUtf16WithDefaults) {
  // The file says "Update" and "URL" while the lookups use lower case, so names match without
  // regard to case. The spaces around the value are trimmed, and its UTF-8 bytes come back as
  // UTF-16. The literal is split because "e" is a hex digit and would extend the escape.
  WriteIni("[Update]\nURL = http://host/Gr\xC3\xBC\xC3\x9F" "e  \nempty=\n");
  const std::u16string path = IniFile().u16string();
  const util::CIni ini(path.c_str());
  const util::CIni nowhere(nullptr);
  EXPECT_EQ(nowhere.Path(), nullptr);
  ASSERT_NE(ini.Path(), nullptr);
  EXPECT_EQ(std::u16string(ini.Path()), path);

  struct Case {
    const util::CIni* ini;
    const char16_t* section;
    const char16_t* key;
    const char16_t* defaultValue;
    std::u16string value;
  } cases[] = {
      {&ini, u"update", u"url", u"d", u"http://host/Gr\u00fc\u00dfe"},
      {&ini, u"update", u"empty", u"d", u""},
      {&ini, u"update", u"missing", u"d", u"d"},
      {&ini, u"update", u"missing", nullptr, u""},
      {&ini, nullptr, u"url", u"d", u"d"},
      {&ini, u"update", nullptr, u"d", u"d"},
      {&nowhere, u"update", u"url", u"d", u"d"},
  };
  // A key that is present but empty gives "" and not the default; the default is for a missing
  // key, a null section or key, or a reader without a path. A null default counts as "".
  for (const Case& c : cases) EXPECT_EQ(c.ini->GetString(c.section, c.key, c.defaultValue), c.value) << c.key;
}

TEST_F(Settings, IniBufferTakesAtMostItsCapacity) {
  WriteIni("[s]\nk=abcdef\n");
  const util::CIni ini(IniFile().u16string().c_str());
  using namespace std::string_view_literals;
  struct Case {
    const char16_t* key;
    size_t capacity;
    size_t length;
    std::u16string_view buffer;  // the whole buffer afterwards; '#' was never written
  } cases[] = {
      {u"k", 10, 6, u"abcdef\0###"sv},
      {u"k", 7, 6, u"abcdef\0###"sv},
      {u"k", 6, 6, u"abcdef####"sv},  // full: no room for a zero, and none is written
      {u"k", 3, 3, u"abc#######"sv},
      {u"k", 1, 1, u"a#########"sv},
      {u"k", 0, 0, u"##########"sv},
      {u"missing", 4, 4, u"dflt######"sv},
      {u"missing", 2, 2, u"df########"sv},
  };
  // Each buffer starts as ten '#' marks, so every write shows. With "abcdef", a capacity of 7 has
  // room for the closing zero and 6 does not, so callers must go by the returned length. A default
  // is cut in the same way, "dflt" to "df" for a capacity of 2.
  for (const Case& c : cases) {
    std::u16string buffer(10, u'#');
    EXPECT_EQ(ini.GetString(u"s", c.key, buffer.data(), c.capacity, u"dflt"), c.length) << c.capacity;
    EXPECT_EQ(buffer, c.buffer) << c.capacity;
  }
  // A null buffer yields 0 whatever capacity is claimed.
  EXPECT_EQ(ini.GetString(u"s", u"k", nullptr, 5, u""), 0u);
}

TEST_F(Settings, UpdateUrlIsCutTo259Characters) {
  EXPECT_EQ(ReadUpdateUrl(), "");  // no file
  // The prefix is 22 characters long, so the whole URL comes to 300, well past the cut.
  const std::string url = "http://update.example/" + std::string(300 - 22, 'x');
  ASSERT_EQ(url.size(), 300u);
  WriteIni("[update]\nurl=" + url + "\n");
  EXPECT_EQ(ReadUpdateUrl(), url.substr(0, 259));
  WriteIni("[update]\nurl= http://short/ \n");
  EXPECT_EQ(ReadUpdateUrl(), "http://short/");
}

TEST_F(Settings, UpdateOriginsAreTheUrlAndTheAllowList) {
  EXPECT_TRUE(ReadUpdateOrigins().empty());  // no file
  struct Case {
    std::string ini;
    std::vector<std::string> origins;
  } cases[] = {
      {"[update]\nurl=http://u.example/z/\n", {"http://u.example/z/"}},
      {"[update]\nallow= http://a.example/x/ \t https://b.example:8443/y \n", {"http://a.example/x/", "https://b.example:8443/y"}},
      {"[update]\nallow=http://a.example/\nurl=http://u.example/\n", {"http://u.example/", "http://a.example/"}},
      {"[update]\nallow=\n[service]\nallow=http://elsewhere/\n", {}},
  };
  // The url comes first even where the file lists allow before it. The allow list is split at
  // spaces and tabs, an empty list adds nothing, and an allow key in another section is ignored.
  // Entries are returned as written: the one without a trailing slash does not gain one.
  for (const Case& c : cases) {
    WriteIni(c.ini);
    EXPECT_EQ(ReadUpdateOrigins(), c.origins) << c.ini;
  }
}

TEST_F(Settings, ServiceSectionWithDefaults) {
  // Without a file, the signer, the runner and the password are empty, while stun and truststore
  // have built-in values.
  const UpdateSettings defaults = ReadUpdateSettings();  // no file
  EXPECT_EQ(ReadSoapSettings().password, "");
  EXPECT_EQ(defaults.signer, "");
  EXPECT_EQ(defaults.runner, "");
  EXPECT_FALSE(defaults.stun.empty());
  EXPECT_FALSE(defaults.truststore.empty());

  // The second signer stands in [update] to show that these settings are read from [service]
  // alone.
  WriteIni("[service]\npassword=" + kTansy + "\nsigner=Corbelix Ltd.\nstun=stun.test:3478\n"
           "truststore=/etc/zent/ca.pem\nrunner=/usr/bin/wine\n[update]\nsigner=elsewhere\n");
  const UpdateSettings set = ReadUpdateSettings();
  EXPECT_EQ(ReadSoapSettings().password, kTansy);
  EXPECT_EQ(set.signer, "Corbelix Ltd.");
  EXPECT_EQ(set.stun, "stun.test:3478");
  EXPECT_EQ(set.truststore, "/etc/zent/ca.pem");
  EXPECT_EQ(set.runner, "/usr/bin/wine");
}

TEST_F(Settings, PortBlockPublishesAndASecondServerTakesItOver) {
  const std::string name = "{test}ZentStream";
  TraceCapture trace;
  // Creating a fresh block logs nothing, and the file has its full size and an empty text before
  // any port is published.
  PortBlock first(name);
  EXPECT_EQ(trace.Text(), "");
  EXPECT_TRUE(fs::exists(runtime_ / name));
  EXPECT_EQ(fs::file_size(runtime_ / name), PortBlock::kSize);
  EXPECT_EQ(ReadBlock(name), "");

  first.PublishPort(9091);
  EXPECT_EQ(ReadBlock(name), "ListenPort:9091");
  EXPECT_EQ(trace.Text(), "ListenPort:9091\n");

  // The newcomer logs that the block exists and clears its text, so a client does not read the
  // port of the earlier server.
  PortBlock second(name);
  EXPECT_EQ(trace.Text(), "ListenPort:9091\nCreateFileMap already exist.\n");
  EXPECT_EQ(ReadBlock(name), "");
  second.PublishPort(65535);
  // The text shrinks from the 16 characters of "ListenPort:65535" to 15, so a stale "5" would show
  // if the rest were not cleared. That the first object's write is visible also proves that both
  // share one file.
  first.PublishPort(9092);  // the last writer wins; no tail of a longer text stays behind
  EXPECT_EQ(ReadBlock(name), "ListenPort:9092");
}

TEST_F(Settings, PortBlockTakesWorkersPublishingAtOnce) {
  const std::string name = "{workers}ZentStream";
  PortBlock block(name);
  std::vector<std::thread> workers;
  // All four publish the same port, so the order of the writes cannot change the expected text.
  for (int i = 0; i < 4; ++i) workers.emplace_back([&block] { block.PublishPort(9090); });
  for (std::thread& worker : workers) worker.join();
  EXPECT_EQ(ReadBlock(name), "ListenPort:9090");
}

TEST_F(Settings, PortBlockWithoutAMappingPublishesNothing) {
  const fs::path target = root_ / "target";
  std::ofstream(target) << "keep";
  // Planted at the default name, which is the one a PortBlock made without arguments uses.
  fs::create_symlink(target, runtime_ / PortBlock::kName);
  TraceCapture trace;
  PortBlock block;
  block.PublishPort(9090);
  // The failure is logged once, at construction; publishing afterwards neither writes nor logs a
  // port.
  EXPECT_EQ(trace.Text(), "CreateFileMap fail.\n");
  EXPECT_EQ(fs::file_size(target), 4u);
}

// What a local user may leave at the block's name before the server starts:
// the server publishes in a file of its own or not at all, and never writes
// through the planted name.
TEST_F(Settings, PortBlockNeverWritesThroughAPlantedName) {
  const std::string name = "{planted}ZentStream";
  const fs::path at = runtime_ / name, victim = root_ / "victim";
  const bool root = ::geteuid() == 0;
  // A case with published set expects the server to put a file of its own in place of the planted
  // entry. Otherwise it gives up and leaves that entry where it was.
  struct Case {
    const char* name;
    std::function<void()> plant;
    bool published;
    bool needsRoot = false;  // to give a file away
  } cases[] = {
      {"hard link to another file", [&] { fs::create_hard_link(victim, at); }, true},
      {"file of another user",
       [&] {
         fs::copy_file(victim, at);
         EXPECT_EQ(::chown(at.c_str(), 65534, 65534), 0);
       },
       true, true},
      {"symbolic link to another file", [&] { fs::create_symlink(victim, at); }, false},
      {"fifo", [&] { EXPECT_EQ(::mkfifo(at.c_str(), 0600), 0); }, false},
      {"folder", [&] { fs::create_directory(at); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root) continue;
    // Written anew in each round, so one case cannot affect the next.
    std::ofstream(victim) << "keep";
    c.plant();
    // Held open, so the bytes of whatever was planted can be read afterwards.
    const int planted = ::open(at.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat before {};
    // lstat describes the entry itself, so for a symbolic link this is the inode of the link and
    // not of its target.
    ASSERT_EQ(::lstat(at.c_str(), &before), 0);
    {
      TraceCapture trace;
      PortBlock block(name);
      block.PublishPort(9090);
      // Even a planted entry that gets replaced is first reported as already existing.
      EXPECT_EQ(trace.Text(), c.published ? "CreateFileMap already exist.\nListenPort:9090\n" : "CreateFileMap fail.\n");
    }
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
    struct stat now {};
    // The descriptor still refers to what was planted, even if the name now leads to another file.
    // The open used O_NONBLOCK because a fifo would otherwise wait for a writer; the fifo and the
    // folder are skipped here since they have no bytes to compare.
    if (planted >= 0 && ::fstat(planted, &now) == 0 && S_ISREG(now.st_mode)) {
      char bytes[8] = {};
      // A count of exactly 4 out of 8 requested shows that nothing was appended, and the zeroed
      // rest of the array ends the string for the comparison.
      EXPECT_EQ(::pread(planted, bytes, sizeof bytes, 0), 4);
      EXPECT_STREQ(bytes, "keep");
    }
    ASSERT_EQ(::lstat(at.c_str(), &now), 0);
    if (c.published) {
      EXPECT_EQ(ReadBlock(name), "ListenPort:9090");
      // Different inodes mean a new file. The comparison can be relied on because the planted file
      // is still held open, so its inode number cannot have been given to the new one.
      EXPECT_NE(now.st_ino, before.st_ino);
      // A link count of 1 means that no other name leads to the published file.
      EXPECT_EQ(now.st_nlink, 1u);
      EXPECT_EQ(now.st_uid, ::geteuid());
    } else {
      EXPECT_EQ(now.st_ino, before.st_ino);
    }
    if (planted >= 0) ::close(planted);
    // Clears the name for the next case, which plants its own entry there.
    fs::remove_all(at);
  }
}

TEST_F(Settings, AccessPasswordMatchesExactly) {
  std::string upper = kTansy;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Puts the method name back in lower case, because only the hex digits may vary; "SHA256" is
  // refused as malformed in the next test.
  upper.replace(0, 6, "sha256");
  struct Case {
    std::string setting;
    std::string candidate;
    bool passes;
  } cases[] = {
      {kTansy, "tansy", true},
      {kTansy, "tansy ", false},
      {kTansy, " tansy", false},
      {kTansy, "Tansy", false},
      {kTansy, "tansyx", false},
      {kTansy, "tans", false},
      {kTansy, "", false},
      {upper, "tansy", true},  // hex digits in either case
      {"sha256$" + kSalt + "$25b3513c1e8190ef3ce169ff3ff31531c7b22e75ed03f61d4bfa937acdfa6424", "tansy",
       false},  // password before salt is not the stored form
      {"", "", true},
      {"", "tansy", false},
      {"", " ", false},
      {kTansyYescrypt, "tansy", true},
      {kTansyYescrypt, "tansy ", false},
      {kTansyYescrypt, "Tansy", false},
      {kTansyYescrypt, "tans", false},
      {kTansyYescrypt, "", false},
      {kTansyYescrypt, std::string("tansy\0x", 7), false},  // crypt would stop at the zero
      {kTansyYescrypt, kTansyYescrypt, false},
      {kTansySha512Crypt, "tansy", true},
      {kTansySha512Crypt, "tansyx", false},
      {kTansyMd5Crypt, "tansy", true},
      {kTansyMd5Crypt, "Tansy", false},
  };
  TraceCapture trace;
  // An empty setting stands for no password and passes the empty candidate alone. For the others
  // the match is exact, down to case and surrounding spaces.
  for (const Case& c : cases)
    EXPECT_EQ(AccessPassword(c.setting).Matches(c.candidate), c.passes) << c.setting << " / " << c.candidate;
  // A wrong candidate is not a fault of the setting, so failed checks leave no line in the log.
  EXPECT_EQ(trace.Text(), "");
}

TEST_F(Settings, MalformedPasswordSettingLetsNothingPassAndHidesItself) {
  const std::string malformed[] = {
      "tansy",                                         // typed in plain
      "sha256$" + kSalt,                               // no digest
      "sha256$" + kSalt + "$" + kTansyDigest + "00",   // digest too long
      "sha256$" + kSalt + "$" + kTansyDigest.substr(2),  // too short
      "sha256$" + kSalt + "$" + kTansyDigest.substr(1),  // odd length
      "sha256$" + kSalt + "$zz" + kTansyDigest.substr(2),
      "sha256$0g" + kSalt.substr(2) + "$" + kTansyDigest,
      "sha256$$" + kTansyDigest,                       // no salt
      "SHA256$" + kSalt + "$" + kTansyDigest,
      "md5$" + kSalt + "$" + kTansyDigest,
      kTansyYescrypt.substr(0, kTansyYescrypt.rfind('$')),  // the salt alone
      kTansyYescrypt + "x",                                 // hash too long
      kTansyYescrypt.substr(0, kTansyYescrypt.size() - 1),  // too short
      "$y$j9T$!!!$" + kTansyYescrypt.substr(kTansyYescrypt.rfind('$') + 1),
      "$y$",
      "$",
      "$9$abc$def",  // no such method
      " " + kTansyYescrypt,
  };
  for (const std::string& setting : malformed) {
    // A new capture for each setting, so the line count below belongs to one object.
    TraceCapture trace;
    const AccessPassword password(setting);
    // The setting's own text is among the candidates: a password typed in plain does not work, and
    // neither does copying the stored form. The empty candidate fails as well, so a malformed
    // setting is not treated as an unset one.
    for (const char* candidate : {"tansy", "", "sha256", setting.c_str()})
      EXPECT_FALSE(password.Matches(candidate)) << setting << " / " << candidate;
    const std::string text = trace.Text();
    EXPECT_NE(text.find("malformed"), std::string::npos) << setting;
    // One line in total for the construction and the four checks, so repeated attempts do not fill
    // the log.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_EQ(text.find("tansy"), std::string::npos) << text;
    // The first two salt digits are left out of the search because one of the settings replaces
    // them with "0g".
    EXPECT_EQ(text.find(kSalt.substr(2)), std::string::npos) << text;
  }
}

// What the start tells the log: the forms that should be made anew.
TEST_F(Settings, OldAndWeakPasswordFormsNeedRenewal) {
  struct Case {
    std::string setting;
    bool renew;
  } cases[] = {
      {kTansy, true},         {kTansyMd5Crypt, true}, {kTansyCheapSha256Crypt, true}, {kTansyYescrypt, false},
      {kTansySha512Crypt, false}, {"", false},        {"tansy", false},
  };
  // The plain sha256 form, the md5 crypt form and the sha256 crypt form with 1000 rounds call for
  // renewal. Unset and malformed settings do not, since there is no working password to make anew.
  for (const Case& c : cases) {
    const AccessPassword password(c.setting);
    EXPECT_EQ(password.NeedsRenewal(), c.renew) << c.setting;
    // IsSet tells only whether the setting has text, so it is true for a malformed one too.
    EXPECT_EQ(password.IsSet(), !c.setting.empty()) << c.setting;
  }
  // Needing renewal is advice: the old form still lets the right password in.
  EXPECT_TRUE(AccessPassword(kTansyCheapSha256Crypt).Matches("tansy"));
}

// The costly hash is paid once for the right password; what is known again
// at once is that password and nothing else, and only after a full check.
TEST_F(Settings, RightPasswordIsKnownAgainOthersAreHashed) {
  using Quick = AccessPassword::Quick;
  // Matches remembers a success inside this object although it is const, and QuickMatch answers
  // from that memory. The order of the calls below is therefore part of the test.
  const AccessPassword password(kTansyYescrypt);
  // kCostly is not a refusal; it says that only the full check in Matches can decide.
  EXPECT_EQ(password.QuickMatch("tansy"), Quick::kCostly);
  EXPECT_FALSE(password.Matches("tansyx"));
  EXPECT_EQ(password.QuickMatch("tansyx"), Quick::kCostly);  // a wrong one is never remembered
  EXPECT_EQ(password.QuickMatch("tansy"), Quick::kCostly);
  EXPECT_TRUE(password.Matches("tansy"));
  for (const char* candidate : {"tansy", "tansyx", "", "Tansy"})
    EXPECT_EQ(password.QuickMatch(candidate), std::string(candidate) == "tansy" ? Quick::kPass : Quick::kCostly)
        << candidate;
  // Knowing the right password does not loosen the full check for a wrong one.
  EXPECT_FALSE(password.Matches("Tansy"));
  EXPECT_EQ(AccessPassword(kTansyYescrypt).QuickMatch("tansy"), Quick::kCostly);  // each object keys its own

  // Forms that cost nothing answer at once.
  EXPECT_EQ(AccessPassword(kTansy).QuickMatch("tansy"), Quick::kPass);
  EXPECT_EQ(AccessPassword(kTansy).QuickMatch("tansyx"), Quick::kFail);
  EXPECT_EQ(AccessPassword("").QuickMatch(""), Quick::kPass);
  EXPECT_EQ(AccessPassword("").QuickMatch("x"), Quick::kFail);
  // A malformed setting can be refused without any hashing.
  EXPECT_EQ(AccessPassword("$y$").QuickMatch(""), Quick::kFail);
}

// The service's workers check at once; the remembered digest is shared.
TEST_F(Settings, PasswordChecksFromManyThreads) {
  // One object serves all the threads, so a first success may be recorded while another thread is
  // checking.
  const AccessPassword password(kTansyYescrypt);
  std::atomic<int> wrongResults{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([&password, &wrongResults, t] {
      for (int i = 0; i < 3; ++i) {
        if (!password.Matches("tansy")) ++wrongResults;
        // Odd threads try "tansy " and even ones an empty password, so right and wrong checks mix:
        // 4 threads, 3 rounds and 2 checks make 24 in all.
        if (password.Matches(t % 2 ? "tansy " : "")) ++wrongResults;
      }
    });
  for (std::thread& worker : workers) worker.join();
  // Counted in an atomic and compared after the join, so the result is judged once, on the test's
  // own thread.
  EXPECT_EQ(wrongResults.load(), 0);
}

TEST_F(Settings, MadePasswordSettingRoundTrips) {
  // The parts are the method, its parameters, a salt of at least 16 characters and a hash of
  // exactly 43.
  const std::regex shape("\\$y\\$[./0-9A-Za-z]+\\$[./0-9A-Za-z]{16,}\\$[./0-9A-Za-z]{43}");
  for (const std::string password : {"tansy", "", "two words ", "Gr\xC3\xBC\xC3\x9F" "e"}) {
    const std::string setting = MakePasswordSetting(password);
    EXPECT_TRUE(std::regex_match(setting, shape)) << setting;
    const AccessPassword stored(setting);
    EXPECT_TRUE(stored.Matches(password)) << password;
    EXPECT_FALSE(stored.Matches(password + "x")) << password;
    EXPECT_FALSE(stored.NeedsRenewal()) << setting;
    // Two settings for one password differ, so they cannot be compared as text; only Matches can
    // tell whether a password fits.
    EXPECT_NE(MakePasswordSetting(password), setting);  // a fresh salt each time
  }
  // kMaxPasswordBytes itself is still accepted, as the last line shows; one byte more gives an
  // empty setting. A password with a zero inside is refused too, because the hashing would see
  // only the part before it.
  EXPECT_EQ(MakePasswordSetting(std::string(kMaxPasswordBytes + 1, 'x')), "");
  EXPECT_EQ(MakePasswordSetting(std::string("tansy\0x", 7)), "");
  EXPECT_TRUE(AccessPassword(MakePasswordSetting(std::string(kMaxPasswordBytes, 'x'))).Matches(std::string(kMaxPasswordBytes, 'x')));
}

TEST_F(Settings, PasswordToolPrintsTheSettingLine) {
  struct Case {
    std::string input;
    const char* arguments;
    int status;
    std::optional<std::string> password;  // what the printed setting must accept
  } cases[] = {
      {"tansy\n", "", 0, "tansy"},
      {"tansy\r\n", "", 0, "tansy"},
      {"tansy", "", 0, "tansy"},
      {"two words \nsecond line\n", "", 0, "two words "},
      {"\n", "", 1, std::nullopt},
      {"", "", 1, std::nullopt},
      {"", "--help", 0, std::nullopt},
      {"tansy\n", "--bogus", 2, std::nullopt},
      {std::string(512, 'x') + "\n", "", 1, std::nullopt},  // more than the hashing takes
  };
  const fs::path input = root_ / "input", errors = root_ / "errors";
  // The tool takes the first line without its "\n" or "\r\n", and a last line without an end
  // counts as well. Other trailing spaces belong to the password, as in "two words ". An empty
  // line is refused, although MakePasswordSetting itself accepts an empty password.
  for (const Case& c : cases) {
    std::ofstream(input, std::ios::binary) << c.input;
    // The paths are in single quotes for the shell. Errors go to a file because popen passes on
    // only the standard output, and the two must be judged separately.
    const std::string command = std::string("'") + ZENT_PASSWD_TOOL + "' " + c.arguments + " <'" + input.string() +
                                "' 2>'" + errors.string() + "'";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char chunk[256];
    while (const size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
    const int status = ::pclose(pipe);
    // pclose returns a wait status, from which the exit code can be taken only if the tool ended
    // normally.
    ASSERT_TRUE(WIFEXITED(status)) << command;
    EXPECT_EQ(WEXITSTATUS(status), c.status) << command;
    std::stringstream err;
    err << std::ifstream(errors).rdbuf();

    if (c.password) {
      ASSERT_EQ(out.rfind("password=$y$", 0), 0u) << out;
      ASSERT_EQ(out.back(), '\n');
      // Cuts off the 9 characters of "password=" and the final newline, 10 in all, which leaves
      // the bare setting.
      const AccessPassword stored(out.substr(9, out.size() - 10));
      EXPECT_TRUE(stored.Matches(*c.password)) << out;
      // The line end that was typed must not have been hashed along with the password.
      EXPECT_FALSE(stored.Matches(*c.password + "\n"));
      EXPECT_EQ(err.str(), "");
    } else if (c.status == 0) {
      // Help that was asked for is a success and goes to the standard output.
      EXPECT_EQ(out.rfind("Usage: zentstream-passwd", 0), 0u) << out;
    } else {
      // After a failure the standard output stays empty, so a line redirected into a configuration
      // file cannot be an error text.
      EXPECT_EQ(out, "");
      EXPECT_NE(err.str(), "") << command;
    }
  }
}
