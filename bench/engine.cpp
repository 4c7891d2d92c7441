// VOD files over loopback through the HTTP engine and its play URL (the
// engine downloads into its cache while the players read), beside curl
// fetching the same files from the same server directly, in one run, in
// alternating rounds; the players are curl in both. Cases: one player, 8
// players on one stream, 8 streams at once, and random 1 MiB ranges on a
// cached stream. For each: the rate, the ratio to direct, and the CPU time
// of this process (origin and engine; curl is not counted) per byte
// delivered, against the origin's CPU per byte when fetched directly. Also
// the peak resident memory of this process while one stream plays.
//
// The torrent case: a 1 GiB torrent from one seeder on 127.0.0.1 (the bare
// client of bench/torrent_client.cpp in seed mode, through opentracker),
// played through the play URL beside the same bare client downloading it
// with the same library and the same request queues (the engine in the
// settings a real swarm gets, bar those loopback needs), in alternating
// rounds; the first byte at the player after Start returns, and curl
// fetching the same file over HTTP for scale. Each round also starts the
// torrent by its magnet link, whose first byte is printed beside the bare
// client's metadata and first piece from the same magnet.
//
// The seek case (in the HTTP part, alone with --case seek): a seek to 70 %
// of a file from an origin paced at 1 MiB/s, beside the same ranged GET
// straight to the origin, and the cache's peak bytes on disk.
//   bench_engine [--rounds N] [--case all|http|seek|torrent]
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/Module.h"
#include "tests/engines/p2pcore/TestServer.h"
#include "zentstream/p2pcore.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kBig = 512ull << 20;    // the one-player file
constexpr uint64_t kSmall = 128ull << 20;  // each of the 8-player and 8-stream files
constexpr uint64_t kRange = 1u << 20;
constexpr int kRanges = 200;
constexpr uint64_t kTorrent = 1ull << 30;  // the torrent's one file
constexpr int kTorrentPieceKiB = 1024;
constexpr int kTransferSeconds = 120;  // any one download or play gives up after this

// The engine's events are not what is measured.
class QuietHost final : public zentcore::IEventNotify {
 public:
  int32_t NotifyCoreEvent(uint32_t, uintptr_t, uintptr_t, uintptr_t, uint32_t) override { return 0; }
};

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

double CpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs `command` for each of `urls` at once; true when each printed the size
// it should have fetched.
bool FetchAll(const std::vector<std::string>& urls, uint64_t size) {
  std::vector<FILE*> pipes;
  for (const std::string& url : urls)
    pipes.push_back(::popen(("curl -sf -o /dev/null -w '%{size_download}' '" + url + "'").c_str(), "r"));
  bool ok = true;
  for (FILE* pipe : pipes) {
    if (!pipe) {
      ok = false;
      continue;
    }
    unsigned long long got = 0;
    const int read = std::fscanf(pipe, "%llu", &got);
    ok = ::pclose(pipe) == 0 && read == 1 && got == size && ok;
  }
  return ok;
}

// `count` random 1 MiB ranges of a `size`-byte file at `url`, one after the
// other over one connection; each request's seconds, sorted; empty when one
// failed.
std::vector<double> FetchRanges(const std::string& url, uint64_t size, int count, unsigned seed) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string config =
      std::string(tmp && *tmp ? tmp : "/tmp") + "/zent-bench-ranges-" + std::to_string(::getpid());
  {
    std::mt19937_64 random(seed);
    std::ofstream out(config);
    for (int i = 0; i < count; ++i) {
      const uint64_t first = random() % (size - kRange);
      if (i) out << "next\n";
      out << "url = \"" << url << "\"\nrange = " << first << "-" << first + kRange - 1
          << "\noutput = /dev/null\nsilent\nfail\nwrite-out = \"%{size_download} %{time_total}\\n\"\n";
    }
  }
  std::vector<double> times;
  FILE* pipe = ::popen(("curl -K '" + config + "'").c_str(), "r");
  unsigned long long got = 0;
  double t = 0;
  while (pipe && std::fscanf(pipe, "%llu %lf", &got, &t) == 2)
    if (got == kRange) times.push_back(t);
  const bool ok = pipe && ::pclose(pipe) == 0 && static_cast<int>(times.size()) == count;
  ::unlink(config.c_str());
  if (!ok) return {};
  std::sort(times.begin(), times.end());
  return times;
}

long StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::char_traits<char>::length(field), nullptr, 10);
  return -1;
}

std::string MakeFile(const std::string& name, uint64_t size) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string file = std::string(tmp && *tmp ? tmp : "/tmp") + "/zent-bench-" + name + "-" + std::to_string(::getpid());
  std::vector<char> block(1 << 20);
  std::ofstream out(file, std::ios::binary);
  for (uint64_t at = 0; at < size; at += block.size()) {
    for (size_t i = 0; i < block.size(); i += 4096) block[i] = static_cast<char>((at + i) >> 12);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  return file;
}

struct Stream {
  zentcore::ICoreStream* core = nullptr;
  std::string url;
  ~Stream() {
    if (!core) return;
    core->Stop();
    core->Release();
  }
};

Plugin_CreateInstance_t g_create = nullptr;
QuietHost g_host;

bool Open(Stream& stream, const std::string& movie, uint32_t id, const zentcore::PropertyMap& properties = {}) {
  if (g_create(&stream.core) < 0 || stream.core->Init(&g_host, id, 0, 0) < 0) return false;
  if (!properties.empty() && stream.core->SetProperties(properties) < 0) return false;
  const zentcore::StartParams params{0, 0, "", "", "", "", movie.c_str()};
  if (stream.core->Start(params) < 0) return false;
  char url[256] = {};
  stream.core->GetStreamURL(url, sizeof url);
  stream.url = url;
  return !stream.url.empty();
}

// One side of a case, summed over its rounds.
struct Side {
  double seconds = 0, cpu = 0, bytes = 0;
  std::vector<double> rates;  // MiB/s each round
  void Add(double s, double c, double b) {
    seconds += s;
    cpu += c;
    bytes += b;
    rates.push_back(b / (1 << 20) / s);
  }
  double Rate() const { return bytes / (1 << 20) / seconds; }
  double CpuPerGiB() const { return cpu / bytes * (1 << 30); }
};

std::string Rates(const Side& side) {
  std::string text;
  for (double r : side.rates) text += (text.empty() ? "" : "/") + std::to_string(static_cast<int>(r));
  return text;
}

void Report(const char* name, const Side& direct, const Side& engine, double goal) {
  const double ratio = engine.Rate() / direct.Rate();
  const double cpu = engine.CpuPerGiB() / direct.CpuPerGiB();
  std::printf("%-22s direct %6.0f MiB/s (%s)   engine %6.0f MiB/s (%s)   engine/direct %.2fx (goal >= %.1fx: %s)\n",
              name, direct.Rate(), Rates(direct).c_str(), engine.Rate(), Rates(engine).c_str(), ratio, goal,
              ratio >= goal ? "met" : "missed");
  std::printf("%-22s CPU per GiB: origin alone %.3f s, origin and engine %.3f s: %.2fx (goal <= 3x: %s)\n", "",
              direct.CpuPerGiB(), engine.CpuPerGiB(), cpu, cpu <= 3 ? "met" : "missed");
}

// Runs `side` and adds its time, CPU and bytes; false when it failed.
bool Measure(Side& into, double bytes, const std::function<bool()>& side) {
  const double cpu = CpuSeconds();
  const auto t = Clock::now();
  if (!side()) return false;
  into.Add(Seconds(t), CpuSeconds() - cpu, bytes);
  return true;
}

bool Cached(Stream& stream, uint64_t size) {
  const auto until = Clock::now() + std::chrono::seconds(60);
  for (uint64_t have = 0; Clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
    stream.core->GetVodDownloaded(&have);
    if (have == size) return true;
  }
  return false;
}


std::string Temp() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

// What `command` printed, or nullopt when it failed.
std::optional<std::string> Output(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) text.append(buf, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return text;
}

// A child that dies with this process; its standard input is a pipe that
// closes then too.
struct Child {
  pid_t pid = -1;
  int input = -1;
  explicit Child(const std::vector<std::string>& args, const std::string& cwd = {}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(fds[0], 0);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[0]);
    input = fds[1];
  }
  ~Child() {
    if (input >= 0) ::close(input);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  bool Running() const { return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }
};

// Until `done` holds, at most `seconds`.
bool WaitFor(double seconds, const std::function<bool()>& done) {
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}


// A player on the play URL (http://127.0.0.1:PORT/PATH) that notes when the
// first byte of the body comes (curl's time_starttransfer is the head's,
// which the play server sends before it has a byte); the body's size, or -1.
struct Played {
  int64_t bytes = -1;
  double first = 0;  // seconds from the call to the body's first byte
};

Played Play(const std::string& url, int seconds) {
  Played played;
  const auto start = Clock::now();
  unsigned port = 0;
  char path[128] = {};
  if (std::sscanf(url.c_str(), "http://127.0.0.1:%u%127s", &port, path) != 2) return played;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request = std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return played;
  }
  std::vector<char> buf(1 << 20);
  std::string head;
  int64_t body = 0, length = -1;
  bool inBody = false;
  for (ssize_t n; Seconds(start) < seconds && (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) {
    size_t at = 0;
    if (!inBody) {
      head.append(buf.data(), static_cast<size_t>(n));
      const size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      if (head.compare(0, 12, "HTTP/1.1 200") != 0) break;
      const size_t field = head.find("Content-Length: ");
      if (field != std::string::npos) length = std::strtoll(head.c_str() + field + 16, nullptr, 10);
      inBody = true;
      at = static_cast<size_t>(n) - (head.size() - end - 4);
    }
    if (static_cast<size_t>(n) > at && body == 0) played.first = Seconds(start);
    body += n - static_cast<ssize_t>(at);
    if (length >= 0 && body >= length) break;
  }
  ::close(fd);
  if (inBody && body == length) played.bytes = body;
  else
    std::fprintf(stderr, "bench_engine: the play URL gave %lld of %lld bytes in %.1f s\n", static_cast<long long>(body),
                 static_cast<long long>(length), Seconds(start));
  return played;
}

struct TorrentRound {
  double seconds = 0, first = 0;
};

struct TorrentSide {
  std::vector<TorrentRound> rounds;
  double Rate() const {
    double seconds = 0;
    for (const TorrentRound& r : rounds) seconds += r.seconds;
    return rounds.size() * double(kTorrent) / (1 << 20) / seconds;
  }
  std::string Rates() const {
    std::string text;
    for (const TorrentRound& r : rounds)
      text += (text.empty() ? "" : "/") + std::to_string(static_cast<int>(kTorrent / (1 << 20) / r.seconds));
    return text;
  }
  double WorstFirst() const {
    double worst = 0;
    for (const TorrentRound& r : rounds) worst = std::max(worst, r.first);
    return worst;
  }
  std::string Firsts() const {
    std::string text;
    char one[32];
    for (const TorrentRound& r : rounds) {
      std::snprintf(one, sizeof one, "%s%.2f", text.empty() ? "" : "/", r.first);
      text += one;
    }
    return text;
  }
};

// The torrent case; false when a part of it failed.
bool TorrentCase(int rounds, uint32_t& ids) {
  namespace fs = std::filesystem;
  const std::string client = platform::GetModuleFolder() + "/torrent_client";
  const fs::path root = Temp() + "/zent-bench-swarm-" + std::to_string(::getpid());
  fs::create_directories(root / "tracker");
  struct Cleanup {
    fs::path root;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(root, ec);
    }
  } cleanup{root};
  const std::string file = MakeFile("film", kTorrent);
  const std::string name = file.substr(file.rfind('/') + 1);
  fs::rename(file, root / name);
  const std::string torrent = (root / "film.torrent").string();
  const uint16_t trackerPort = httptest::FreePort(), seederPort = httptest::FreePort();
  const std::string announce = "http://127.0.0.1:" + std::to_string(trackerPort) + "/announce";
  const auto hash = Output("'" + client + "' make '" + (root / name).string() + "' '" + torrent + "' " + announce +
                           " " + std::to_string(kTorrentPieceKiB));
  if (!hash || hash->size() < 40) return false;
  // Debian's opentracker serves only its whitelist; as root it changes its
  // root to -d and reads the list as nobody.
  std::ofstream(root / "tracker" / "whitelist") << hash->substr(0, 40) << "\n";
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(root / "tracker", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(root / "tracker" / "whitelist", fs::perms::owner_read | fs::perms::owner_write |
                                                      fs::perms::group_read | fs::perms::others_read);
  const std::string port = std::to_string(trackerPort);
  Child tracker({"opentracker", "-i", "127.0.0.1", "-p", port, "-P", port, "-d", (root / "tracker").string(), "-w",
                 "whitelist", "-u", "nobody"},
                (root / "tracker").string());
  std::string escaped;
  for (size_t i = 0; i < 40; i += 2) escaped += "%" + hash->substr(i, 2);
  const std::string scrape = "curl -s --max-time 2 'http://127.0.0.1:" + port + "/scrape?info_hash=" + escaped + "'";
  if (!WaitFor(10, [&] { return Output(scrape + " -o /dev/null").has_value(); })) {
    std::fprintf(stderr, "bench_engine: opentracker does not answer\n");
    return false;
  }
  // The seeder: the bare client, which serves loopback faster than aria2c
  // (see the README); it announces once its check of the file is done.
  Child seeder({client, "seed", torrent, root.string(), std::to_string(seederPort), "3600"});
  if (!WaitFor(30, [&] {
        const auto text = Output(scrape);
        return text && text->find("8:completei1e") != std::string::npos;
      })) {
    std::fprintf(stderr, "bench_engine: the seeder never announced\n");
    return false;
  }
  // The file just made is written back now, not during the first round.
  ::sync();
  httptest::CTestServer server;
  server.ServeFile("/film.torrent", torrent);
  server.ServeFile("/film.bin", (root / name).string());
  // The session, in the engine's settings (read when the first torrent
  // starts): loopback only, no discovery beyond the tracker, and several
  // peers on 127.0.0.1 (libtorrent keeps one peer an address otherwise,
  // which may be the session itself); else the defaults a real swarm gets,
  // uTP on among them.
  const fs::path settings = root / "config" / "corbelix" / "zentocx3";
  fs::create_directories(settings);
  std::ofstream(settings / "zentocx.ini") << "[engine]\nbt_interfaces=127.0.0.1\nbt_dht=0\nbt_lsd=0\nbt_peers_per_ip=1\n";
  ::setenv("XDG_CONFIG_DIRS", (root / "config").c_str(), 1);
  const std::string magnet = "magnet:?xt=urn:btih:" + hash->substr(0, 40) + "&tr=" + announce;
  TorrentSide bare, engine, bareMagnet, engineMagnet;
  Side direct;
  auto runBare = [&](TorrentSide& side, const std::string& what) {
    const fs::path into = root / "bare";
    fs::create_directories(into);
    const auto line = Output("'" + client + "' get '" + what + "' '" + into.string() + "' " +
                             std::to_string(kTransferSeconds));
    std::error_code ec;
    fs::remove_all(into, ec);
    TorrentRound r;
    unsigned long long size = 0;
    if (!line || std::sscanf(line->c_str(), "%lf %lf %llu", &r.first, &r.seconds, &size) != 3 || size != kTorrent) {
      std::fprintf(stderr, "bench_engine: the bare client failed\n");
      return false;
    }
    side.rounds.push_back(r);
    return true;
  };
  auto runEngine = [&](TorrentSide& side, const std::string& movie) {
    const auto t0 = Clock::now();
    Stream stream;
    if (!Open(stream, movie, ++ids)) return false;
    const Played played = Play(stream.url, kTransferSeconds);
    if (played.bytes != static_cast<int64_t>(kTorrent)) return false;
    side.rounds.push_back({Seconds(t0), played.first});
    return true;
  };
  for (int round = 0; round < rounds; ++round) {
    // The engine and the bare client swap places each round, by .torrent
    // file and then by magnet link: what the one before left (dirty pages
    // of 1 GiB) falls on each alike. A torrent started again while the
    // engine still removes its previous stream gets no bytes (a limit of
    // the engine's), hence never two engine streams in a row, and a pause
    // before each round.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::string file = server.Url("/film.torrent");
    auto pair = [&](TorrentSide& ours, const std::string& movie, TorrentSide& theirs, const std::string& what) {
      return round % 2 ? runBare(theirs, what) && runEngine(ours, movie)
                       : runEngine(ours, movie) && runBare(theirs, what);
    };
    const bool ok = pair(engine, file, bare, torrent) && pair(engineMagnet, magnet, bareMagnet, magnet);
    if (!ok || !Measure(direct, kTorrent, [&] { return FetchAll({server.Url("/film.bin")}, kTorrent); })) {
      std::fprintf(stderr, "bench_engine: torrent round %d failed%s\n", round + 1,
                   seeder.Running() ? "" : " (the seeder is gone)");
      return false;
    }
  }
  const double ratio = engine.Rate() / bare.Rate();
  std::printf("torrent, 1 GiB, 1 seed  bare libtorrent %4.0f MiB/s (%s)   engine %4.0f MiB/s (%s)   "
              "engine/bare %.2fx (goal >= 0.95x: %s)\n",
              bare.Rate(), bare.Rates().c_str(), engine.Rate(), engine.Rates().c_str(), ratio,
              ratio >= 0.95 ? "met" : "missed");
  std::printf("%-22s first byte after Start: engine %s s (goal <= 1 s: %s); bare client's first piece %s s\n", "",
              engine.Firsts().c_str(), engine.WorstFirst() <= 1 ? "met" : "missed", bare.Firsts().c_str());
  std::printf("%-22s magnet: first byte after Start: engine %s s (goal <= 1 s: %s); bare client's metadata and "
              "first piece %s s\n", "",
              engineMagnet.Firsts().c_str(), engineMagnet.WorstFirst() <= 1 ? "met" : "missed",
              bareMagnet.Firsts().c_str());
  std::printf("%-22s for scale: the same file over HTTP, curl direct %4.0f MiB/s (%s)\n", "", direct.Rate(),
              Rates(direct).c_str());
  return true;
}

// The HTTP cases; false when a fetch failed.
bool HttpCases(int rounds, uint32_t& ids) {
  const std::string big = MakeFile("big", kBig), small = MakeFile("small", kSmall);
  httptest::CTestServer server;
  server.ServeFile("/big.bin", big);
  server.ServeFile("/small.bin", small);
  const std::string bigUrl = server.Url("/big.bin"), smallUrl = server.Url("/small.bin");
  bool ok = true;

  Side oneDirect, oneEngine, playersDirect, playersEngine, streamsDirect, streamsEngine;
  long baselineKiB = StatusKiB("VmRSS:"), peakKiB = 0;
  struct Ranges {
    double seconds = 0;
    std::vector<double> times;
  } rangesDirect, rangesEngine;
  double rangesCpuDirect = 0, rangesCpuEngine = 0;
  for (int round = 0; round < rounds && ok; ++round) {
    ok = Measure(oneDirect, kBig, [&] { return FetchAll({bigUrl}, kBig); });
    // The peak is measured from here: clear_refs "5" resets VmHWM.
    std::ofstream("/proc/self/clear_refs") << "5";
    ok = ok && Measure(oneEngine, kBig, [&] {
      Stream stream;
      return Open(stream, bigUrl, ++ids) && FetchAll({stream.url}, kBig);
    });
    peakKiB = std::max(peakKiB, StatusKiB("VmHWM:"));

    ok = ok && Measure(playersDirect, 8.0 * kSmall, [&] { return FetchAll(std::vector<std::string>(8, smallUrl), kSmall); });
    ok = ok && Measure(playersEngine, 8.0 * kSmall, [&] {
      Stream stream;
      return Open(stream, smallUrl, ++ids) && FetchAll(std::vector<std::string>(8, stream.url), kSmall);
    });

    ok = ok && Measure(streamsDirect, 8.0 * kSmall, [&] { return FetchAll(std::vector<std::string>(8, smallUrl), kSmall); });
    ok = ok && Measure(streamsEngine, 8.0 * kSmall, [&] {
      std::vector<Stream> streams(8);
      std::vector<std::string> urls;
      for (Stream& stream : streams) {
        if (!Open(stream, smallUrl, ++ids)) return false;
        urls.push_back(stream.url);
      }
      return FetchAll(urls, kSmall);
    });

    // Ranges: the same offsets both ways, on a stream whose cache is whole.
    Stream cached;
    ok = ok && Open(cached, smallUrl, ++ids) && Cached(cached, kSmall);
    for (auto* side : {&rangesDirect, &rangesEngine}) {
      if (!ok) break;
      const double cpu = CpuSeconds();
      const auto t = Clock::now();
      std::vector<double> times = FetchRanges(side == &rangesDirect ? smallUrl : cached.url, kSmall, kRanges, round);
      side->seconds += Seconds(t);
      (side == &rangesDirect ? rangesCpuDirect : rangesCpuEngine) += CpuSeconds() - cpu;
      ok = !times.empty();
      side->times.insert(side->times.end(), times.begin(), times.end());
    }
  }
  ::unlink(big.c_str());
  ::unlink(small.c_str());
  if (!ok) {
    std::fprintf(stderr, "bench_engine: a fetch failed\n");
    return false;
  }

  std::printf("%d rounds each, alternating direct and engine; MiB/s of each round in brackets\n", rounds);
  Report("one player, 512 MiB", oneDirect, oneEngine, 0.8);
  Report("8 players, 1 stream", playersDirect, playersEngine, 0.8);
  Report("8 streams at once", streamsDirect, streamsEngine, 0.6);
  auto p99 = [](std::vector<double> t) {
    std::sort(t.begin(), t.end());
    return t[t.size() * 99 / 100] * 1000;
  };
  const double rpsDirect = rangesDirect.times.size() / rangesDirect.seconds;
  const double rpsEngine = rangesEngine.times.size() / rangesEngine.seconds;
  const double p99Direct = p99(rangesDirect.times), p99Engine = p99(rangesEngine.times);
  std::printf("random 1 MiB ranges    direct %.0f req/s p99 %.2f ms   engine %.0f req/s p99 %.2f ms   "
              "req/s %.2fx (goal >= 0.8x: %s)   p99 %.2fx (goal <= 2x: %s)\n",
              rpsDirect, p99Direct, rpsEngine, p99Engine, rpsEngine / rpsDirect,
              rpsEngine >= 0.8 * rpsDirect ? "met" : "missed", p99Engine / p99Direct,
              p99Engine <= 2 * p99Direct ? "met" : "missed");
  const double cpuRatio = rangesCpuEngine / rangesCpuDirect;
  std::printf("%-22s CPU per GiB: origin alone %.3f s, engine alone %.3f s: %.2fx (goal <= 3x: %s)\n", "",
              rangesCpuDirect / (rangesDirect.times.size() * kRange) * (1 << 30),
              rangesCpuEngine / (rangesEngine.times.size() * kRange) * (1 << 30), cpuRatio,
              cpuRatio <= 3 ? "met" : "missed");
  std::printf("resident: %.1f MiB before, peak %.1f MiB while one stream plays (goal < 32 MiB: %s)\n",
              baselineKiB / 1024.0, peakKiB / 1024.0, peakKiB < 32 * 1024 ? "met" : "missed");
  return true;
}

// The seek case: an origin paced at 1 MiB/s serving 100 MiB (ranges, a
// tag), a player that reads from the start and, a second after the stream
// starts, seeks to 70 %; the seek's first body byte through the play URL
// beside a ranged GET of the same offset straight to the origin, in the same
// round, and the cache's bytes on disk (sampled) against the quota. Once, the
// same seek on an origin without ranges, where the download stays in order.
constexpr uint64_t kSeekFile = 100ull << 20;
constexpr uint64_t kSeekPace = 1u << 20;
constexpr uint64_t kSeekRead = 1u << 20;  // what the player reads after the seek, checked byte for byte
constexpr int kInOrderLimit = 20;         // seconds the in-order seek is waited for

// A raw GET of `range` at 127.0.0.1:`port``path`: the seconds from the
// request's connect to the body's first byte (-1 when none came within
// `limit` s), the connect's own seconds, and the first `want` body bytes.
struct Ranged {
  double first = -1, connect = 0;
  std::string body;
};

Ranged GetRange(uint16_t port, const std::string& path, const std::string& range, size_t want, int limit) {
  Ranged got;
  const auto start = Clock::now();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval wait{limit, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=" + range +
                              "\r\nConnection: close\r\n\r\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return got;
  }
  got.connect = Seconds(start);
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return got;
  }
  std::string head;
  bool inBody = false;
  char buf[64 * 1024];
  for (ssize_t n; got.body.size() < want && Seconds(start) < limit && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
    size_t at = 0;
    if (!inBody) {
      head.append(buf, static_cast<size_t>(n));
      const size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      if (head.compare(0, 12, "HTTP/1.1 206") != 0) break;
      inBody = true;
      at = static_cast<size_t>(n) - (head.size() - end - 4);
    }
    if (static_cast<size_t>(n) > at && got.first < 0) got.first = Seconds(start);
    got.body.append(buf + at, std::min(static_cast<size_t>(n) - at, want - got.body.size()));
  }
  ::close(fd);
  return got;
}

// The bytes the files below `folder` take on disk.
uint64_t DiskBytes(const std::string& folder) {
  uint64_t bytes = 0;
  std::error_code error;
  namespace fs = std::filesystem;
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) bytes += uint64_t(st.st_blocks) * 512;
  }
  return bytes;
}

// An environment variable set for a while.
struct Setenv {
  const char* name;
  std::optional<std::string> old;
  Setenv(const char* n, const std::string& value) : name(n) {
    if (const char* was = std::getenv(n)) old = was;
    ::setenv(n, value.c_str(), 1);
  }
  ~Setenv() {
    if (old) ::setenv(name, old->c_str(), 1);
    else ::unsetenv(name);
  }
};

bool SeekCase(int rounds, uint32_t& ids) {
  namespace fs = std::filesystem;
  const fs::path root = Temp() + "/zent-bench-seek-" + std::to_string(::getpid());
  const fs::path cache = root / "tmp", settings = root / "xdg" / "corbelix" / "zentocx3";
  fs::create_directories(cache);
  fs::create_directories(settings);
  std::ofstream(settings / "zentocx.ini") << "[engine]\nquota=" << kSeekFile << "\n";
  bool ok = true;
  {
    const Setenv tmp("TMPDIR", cache.string()), xdg("XDG_CONFIG_DIRS", (root / "xdg").string());
    const std::string body = httptest::PositionBytes(kSeekFile);
    httptest::CTestServer origin;
    origin.Paced("/seek.bin", body, {kSeekPace});
    httptest::PacedOptions plain{kSeekPace};
    plain.ranges = false;
    origin.Paced("/plain.bin", body, plain);
    const uint64_t seek = kSeekFile * 7 / 10;
    const std::string range = std::to_string(seek) + "-";
    const std::string expected = body.substr(seek, kSeekRead);

    std::atomic<bool> done{false};
    std::atomic<uint64_t> peak{0};
    std::thread sampler([&] {
      while (!done) {
        peak = std::max<uint64_t>(peak, DiskBytes(cache.string()));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    std::vector<double> direct, engine, connects, inOrder;
    for (int round = 0; round <= rounds && ok; ++round) {
      const bool plainRound = round == rounds;  // the in-order one, last
      const Ranged straight = GetRange(origin.Port(), "/seek.bin", range, 64 * 1024, kTransferSeconds);
      Stream stream;
      const auto started = Clock::now();
      if (!Open(stream, origin.Url(plainRound ? "/plain.bin" : "/seek.bin"), ++ids)) {
        ok = false;
        break;
      }
      unsigned port = 0;
      char path[128] = {};
      std::sscanf(stream.url.c_str(), "http://127.0.0.1:%u%127s", &port, path);
      // The player reads from the start, then seeks a second after the start.
      std::thread opening([&] { GetRange(static_cast<uint16_t>(port), path, "0-", 256 * 1024, 5); });
      std::this_thread::sleep_for(std::chrono::seconds(1) - (Clock::now() - started));
      const Ranged seeked = GetRange(static_cast<uint16_t>(port), path, range, plainRound ? 1 : kSeekRead,
                                     plainRound ? kInOrderLimit : kTransferSeconds);
      opening.join();
      if (plainRound) {
        inOrder.push_back(seeked.first);
        break;
      }
      if (straight.first < 0 || seeked.first < 0 || seeked.body != expected ||
          straight.body != body.substr(seek, straight.body.size())) {
        std::fprintf(stderr, "bench_engine: the seek got %zu bytes (%s)\n", seeked.body.size(),
                     seeked.body == expected ? "right" : "wrong");
        ok = false;
        break;
      }
      direct.push_back(straight.first);
      engine.push_back(seeked.first);
      connects.push_back(straight.connect);
    }
    done = true;
    sampler.join();
    peak = std::max<uint64_t>(peak, DiskBytes(cache.string()));
    if (ok) {
      auto list = [](const std::vector<double>& v) {
        std::string text;
        for (double x : v) {
          char one[32];
          std::snprintf(one, sizeof one, "%s%.1f", text.empty() ? "" : "/", x * 1000);
          text += one;
        }
        return text;
      };
      bool met = true;
      for (size_t i = 0; i < engine.size(); ++i) met = met && engine[i] <= direct[i] + connects[i] + 0.1;
      std::printf("seek to 70 %%, 100 MiB   origin at 1 MiB/s: first byte after the seek, engine %s ms, direct ranged "
                  "GET %s ms, round trip %s ms (goal <= direct + round trip + 100 ms: %s)\n",
                  list(engine).c_str(), list(direct).c_str(), list(connects).c_str(), met ? "met" : "missed");
      if (!inOrder.empty() && inOrder[0] < 0)
        std::printf("%-22s the same seek from an origin without ranges (in order): no byte within %d s\n", "",
                    kInOrderLimit);
      else if (!inOrder.empty())
        std::printf("%-22s the same seek from an origin without ranges (in order): %.1f s\n", "", inOrder[0]);
      std::printf("%-22s cache on disk: peak %.1f MiB, quota %.1f MiB (goal <= quota: %s)\n", "",
                  peak / 1048576.0, kSeekFile / 1048576.0, peak <= kSeekFile ? "met" : "missed");
    }
  }
  std::error_code error;
  fs::remove_all(root, error);
  if (!ok) std::fprintf(stderr, "bench_engine: the seek case failed\n");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  std::string only = "all";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--case" && i + 1 < argc && (std::strcmp(argv[i + 1], "all") == 0 ||
                                                 std::strcmp(argv[i + 1], "http") == 0 ||
                                                 std::strcmp(argv[i + 1], "seek") == 0 ||
                                                 std::strcmp(argv[i + 1], "torrent") == 0)) {
      only = argv[++i];
    } else {
      std::fprintf(stderr, "usage: bench_engine [--rounds N] [--case all|http|seek|torrent]\n");
      return 2;
    }
  }
  platform::CLibrary engine(platform::GetModuleFolder() + "/../bin/p2pcore.so");
  g_create = engine.Get<Plugin_CreateInstance_t>("Plugin_CreateInstance");
  if (!g_create) {
    std::fprintf(stderr, "bench_engine: no engine: %s\n", engine.Error().c_str());
    return 1;
  }
  uint32_t ids = 0;
  if (only != "torrent" && only != "seek" && !HttpCases(rounds, ids)) return 1;
  if ((only == "all" || only == "http" || only == "seek") && !SeekCase(rounds, ids)) return 1;
  if (only != "http" && only != "seek" && !TorrentCase(rounds, ids)) return 1;
  return 0;
}
