/*
 * Turns a command word and its arguments into calls on a Backend and prints what comes back. Run
 * looks the word up in a table, has the arguments parsed into a Request and connects only once
 * that has succeeded, so a usage error never reaches the service. The table entry's function then
 * makes the calls and returns the Status that ends the run. The long-running paths (Watch, Hold,
 * Open) share one flag, set by the signal handler and polled by their loops, which lets Watch and
 * Open still stop their stream after Ctrl-C.
 */
#include "ctl/Commands.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/ForegroundProcess.h"
#include "platform/System.h"

namespace ctl {

// Parts of this text mirror code and have to change with it: the exit numbers follow ExitCode, the
// player names and their order follow ChoosePlayer, and the play states follow ParsePlayState.
extern const char kUsage[] =
    "Usage: zentstream-ctl [--soap] COMMAND [ARGS]\n"
    "\n"
    "Commands:\n"
    "  start MOVIE_URL [--nat X] [--cgi X] [--action X] [--stun X]\n"
    "        [--ports LOW-HIGH] [--prop NAME=VALUE]...\n"
    "                 start a stream and print its id\n"
    "  open MOVIE_URL [start's options] [-- PLAYER [ARGS]...]\n"
    "                 start a stream, run the player on its play URL (the\n"
    "                 last argument) and show its progress on standard error\n"
    "                 until the player exits or Ctrl-C, then stop the stream;\n"
    "                 exits with the player's status. The player: PLAYER, else\n"
    "                 $ZENTSTREAM_PLAYER (a program), else the first of mpv,\n"
    "                 vlc, ffplay on PATH\n"
    "  url ID         print the stream's local URL\n"
    "  state ID       print the stream's queued states, one \"code text\" a line\n"
    "  watch ID       follow states and network figures every second until\n"
    "                 Ctrl-C or the service goes away, then stop the stream\n"
    "  net ID         print the stream's network figures\n"
    "  stop ID        stop the stream\n"
    "  props ID NAME=VALUE...\n"
    "                 hand channel properties to the stream's engine\n"
    "  play ID STATE  tell the service the player's state: playing,\n"
    "                 buffering, paused (or their numbers 1, 2, 3)\n"
    "  vod on|off     start or stop the engine's VOD service\n"
    "  check-update URL\n"
    "                 look for a newer version below URL, and install it\n"
    "  codecs URL [ID]\n"
    "                 download and install the codec package below URL; the\n"
    "                 stream ID (needed with --soap) gets state 19, then 20\n"
    "                 (installed) or 21 (failed)\n"
    "  test           tell whether the service's engine works\n"
    "\n"
    "Options:\n"
    "  --soap         talk to the SOAP service on 127.0.0.1 at the published\n"
    "                 port, with the password from ZENTSTREAM_PASSWORD\n"
    "  -h, --help     show this text\n"
    "  --version      show the version\n"
    "\n"
    "Through the door every run has a stream object of its own, and its\n"
    "streams and update runs end with the run: there `start` keeps watching\n"
    "the new stream, and check-update and codecs keep the object, until Ctrl-C.\n"
    "The ID commands reach streams started by others only with --soap, where\n"
    "the service shares one object among its clients.\n"
    "\n"
    "Exit status: 0 done, 1 usage error, 2 no service running (or it went\n"
    "away), 3 refused (another user's service, a listener on the published\n"
    "port that is not the service owner's, or a wrong password), 4 the call\n"
    "failed (or the service knows no such stream), 5 (test) the engine does\n"
    "not work, 6 standard output could not be written.\n";

namespace {

// Written by the handler and read by the loops; volatile sig_atomic_t is a type that a handler may
// write. Nothing clears it, so once it is set every later loop in the run ends too.
volatile std::sig_atomic_t g_interrupted = 0;

void OnSignal(int) { g_interrupted = 1; }

// Replaces death by SIGINT or SIGTERM with a flag, so that the caller gets to clean up. Commands
// that never come here keep the signal behaviour they were started with.
void CatchInterrupts() {
  struct sigaction action {};
  action.sa_handler = &OnSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a blocking call should come back so we can stop.
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

// Raw numbers as key=value pairs on one line. An unset live prints as ?, which is not the same as
// 0. The VOD share is printed as the fraction it is: 0.5 gives vod_percent=0.50, where
// ProgressLine shows 50.0%.
std::string Figures(const NetInfo& n) {
  char line[512];
  std::snprintf(line, sizeof line,
                "peers=%u down=%u up=%u total_down=%llu total_up=%llu net_state=%.3f live=%s vod_downloaded=%llu "
                "vod_percent=%.2f",
                n.peers, n.down, n.up, static_cast<unsigned long long>(n.totalDown),
                static_cast<unsigned long long>(n.totalUp), n.netState, !n.live ? "?" : *n.live ? "1" : "0",
                static_cast<unsigned long long>(n.vodDownloaded), n.vodPercent);
  return line;
}

// Divides by 1024 until the value drops below 1024 or the last unit is reached: 1023 gives "1023
// B", 1536 gives "1.5 KiB", and 2048 TiB stays "2048.0 TiB".
std::string Bytes(uint64_t bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  // Comparing unit + 1 keeps the index inside kUnits however large the value is.
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit ? "%.1f %s" : "%.0f %s", value, kUnits[unit]);
  return text;
}

std::string ProgressLine(uint32_t id, const NetInfo& n) {
  char line[256];
  // The strings made by Bytes live until the end of this full expression, so their c_str()
  // pointers hold for the whole call.
  std::snprintf(line, sizeof line, "stream %u: %u peers, down %s/s, up %s/s, total %s down %s up, state %.2f", id,
                n.peers, Bytes(n.down).c_str(), Bytes(n.up).c_str(), Bytes(n.totalDown).c_str(),
                Bytes(n.totalUp).c_str(), n.netState);
  std::string text = line;
  // An unknown live counts as not live here; the figures then decide, and a stream with no VOD
  // data gets no VOD part.
  if (!n.live.value_or(false) && (n.vodDownloaded || n.vodPercent > 0)) {
    // The buffer can be reused because text already holds its own copy of the first part.
    std::snprintf(line, sizeof line, ", vod %.1f%% (%s)", n.vodPercent * 100, Bytes(n.vodDownloaded).c_str());
    text += line;
  }
  return text;
}

// Polls once a second until interrupted or the service goes away, then stops
// the stream (when the service is still there to ask).
Status Watch(Backend& backend, uint32_t id) {
  CatchInterrupts();
  // On a terminal the progress is one line redrawn in place; into a pipe or file each poll adds a
  // full line of Figures instead.
  const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  Status status;
  while (!g_interrupted) {
    std::vector<StateItem> items;
    status = backend.States(id, &items);
    if (!status.ok()) break;
    // The escape returns to the first column and erases the progress line, so the state takes its
    // place and the next progress line is drawn below it.
    for (const StateItem& item : items) std::printf("%s%u %s\n", terminal ? "\r\033[K" : "", item.code, item.text.c_str());
    NetInfo info;
    status = backend.Net(id, &info);
    if (!status.ok()) break;
    if (terminal)
      std::printf("\r\033[K%s", ProgressLine(id, info).c_str());
    else
      std::printf("%s\n", Figures(info).c_str());
    std::fflush(stdout);
    if (std::ferror(stdout)) break;  // nobody reads us: stop as on Ctrl-C, reported at the end
    // The second is slept in tenths, with the flag checked between them, because sleep_for may
    // carry on through a signal; Ctrl-C is then noticed within about 100 ms.
    for (int i = 0; i < 10 && !g_interrupted; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Ends the progress line, which is drawn without a newline.
  if (terminal) std::printf("\n");
  if (status.code == kExitNoService) return status;
  const Status stopped = backend.Stop(id);
  // An error from polling takes precedence over the result of the stop.
  return status.ok() ? stopped : status;
}

// Accepts plain decimal digits only, which rules out the spaces and signs strtoull would let
// through. Ten digits suffice for 4294967295 and cannot overflow unsigned long long; 4294967296
// passes the length test and is refused by the range check. On false, *id is left as it was.
bool ParseId(const std::string& text, uint32_t* id) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  if (value > UINT32_MAX) return false;
  *id = static_cast<uint32_t>(value);
  return true;
}

// Packs a port range into one number, low port in the lower 16 bits and high port in the upper:
// "8000-8010" is 0x1F40 and 0x1F4A, so 0x1F4A1F40. A single port stands for both ends. "8000-"
// fails, because ParseId refuses the empty second half.
bool ParsePorts(const std::string& text, uint32_t* range) {
  const size_t dash = text.find('-');
  uint32_t low = 0, high = 0;
  if (!ParseId(text.substr(0, dash), &low)) return false;
  if (dash == std::string::npos)
    high = low;
  else if (!ParseId(text.substr(dash + 1), &high))
    return false;
  // Has to come before the packing: a port above 65535 would spill out of its 16 bits.
  if (low > 65535 || high > 65535 || low > high) return false;
  *range = low | (high << 16);
  return true;
}

// Splits at the first '=', so "a=b=c" gives the name a and the value b=c. An empty value is
// accepted, an empty name is not.
bool ParseProperty(const std::string& text, std::pair<std::string, std::string>* prop) {
  const size_t at = text.find('=');
  if (at == std::string::npos || at == 0) return false;
  *prop = {text.substr(0, at), text.substr(at + 1)};
  return true;
}

// Options of start and open, as "--name value" or "--name=value"; for open
// (`player` given) a player's command line may follow "--".
Status ParseStart(const std::string& command, const std::vector<std::string>& args, StartArgs* start,
                  std::vector<std::string>* player) {
  // A flag of its own rather than a test of movieUrl, so that an empty argument also counts as the
  // one URL.
  bool haveUrl = false;
  for (size_t i = 0; i < args.size(); ++i) {
    // A copy, since the "--name=value" form is cut down to its name below.
    std::string arg = args[i];
    // Only reached for a "--" in option position. All that follows goes to the player untouched,
    // even words that look like our own options.
    if (arg == "--") {
      if (!player) return Fail(kExitUsage, command + " runs no player (open does)");
      player->assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      if (player->empty()) return Fail(kExitUsage, "-- needs a PLAYER");
      break;
    }
    // A word that does not begin with two dashes is the URL, wherever it stands among the options.
    if (arg.compare(0, 2, "--") != 0) {
      if (haveUrl) return Fail(kExitUsage, command + " takes one MOVIE_URL");
      start->movieUrl = arg;
      haveUrl = true;
      continue;
    }
    std::string value;
    // The first '=' separates option and value, so "--prop=a=b" yields --prop and "a=b", which
    // ParseProperty then splits again.
    const size_t eq = arg.find('=');
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    } else if (i + 1 < args.size()) {
      // The next word is taken as it is, even if it begins with dashes; advancing i keeps the loop
      // from reading it a second time.
      value = args[++i];
    } else {
      return Fail(kExitUsage, arg + " needs a value");
    }
    if (arg == "--nat") {
      start->nat = value;
    } else if (arg == "--cgi") {
      start->cgi = value;
    } else if (arg == "--action") {
      start->action = value;
    } else if (arg == "--stun") {
      start->stun = value;
    } else if (arg == "--ports") {
      if (!ParsePorts(value, &start->portRange)) return Fail(kExitUsage, "--ports wants LOW-HIGH, 0..65535");
    } else if (arg == "--prop") {
      std::pair<std::string, std::string> prop;
      if (!ParseProperty(value, &prop)) return Fail(kExitUsage, "--prop wants NAME=VALUE");
      // Repeated --prop options add up in the order given, whereas for the other options the last
      // one wins.
      start->props.push_back(std::move(prop));
    } else {
      return Fail(kExitUsage, "unknown option " + arg);
    }
  }
  if (!haveUrl) return Fail(kExitUsage, command + " needs a MOVIE_URL");
  return {};
}

// Through the door an update run belongs to this run's stream object and ends
// with it: keep the object until Ctrl-C, or until the service goes away.
Status Hold(Backend& backend) {
  CatchInterrupts();
  std::printf("handed over; the run ends with zentstream-ctl (Ctrl-C)\n");
  std::fflush(stdout);
  while (!g_interrupted) {
    // Waits before the first probe too; the flag is checked again afterwards so that Ctrl-C does
    // not cost another call.
    for (int i = 0; i < 10 && !g_interrupted; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (g_interrupted) break;
    // The answer is ignored. The call serves to find out whether the service still responds, and
    // only its Status ends the loop.
    bool works = false;
    if (Status status = backend.CanWork(&works); !status.ok()) return status;
  }
  return {};
}

// Commands that name a stream first make sure that the service knows it:
// the service answers queries about unknown streams with zeros and drops
// changes to them, but gives a play URL only for streams it runs.
Status Lookup(Backend& backend, uint32_t id, std::optional<std::string>* url) {
  if (Status status = backend.Url(id, url); !status.ok()) return status;
  if (!*url) return Fail(kExitCallFailed, "the service knows no stream " + std::to_string(id) + backend.UnknownHint());
  return {};
}

// Lookup for the commands that need the check but not the URL.
Status Known(Backend& backend, uint32_t id) {
  std::optional<std::string> url;
  return Lookup(backend, id, &url);
}

/// A command line, parsed.
struct Request {
  StartArgs start;
  std::vector<std::string> player;  // open: program and arguments, the URL to come
  // Stays 0 when no stream was named, which codecs relies on.
  uint32_t id = 0;
  // Filled by the props command alone; the --prop options of start and open end up in start.props.
  std::vector<std::pair<std::string, std::string>> props;
  uint32_t playState = 0;
  bool on = false;
  std::string url;
};

// The player's command line for open when none follows "--".
Status ChoosePlayer(std::vector<std::string>* player) {
  // A command line given after "--" wins over the environment and the search.
  if (!player->empty()) return {};
  // The whole value becomes one argv entry, so it cannot carry arguments. An empty variable counts
  // as unset.
  if (const char* named = std::getenv("ZENTSTREAM_PLAYER"); named && *named) {
    player->push_back(named);
    return {};
  }
  for (const char* name : {"mpv", "vlc", "ffplay"}) {
    if (!platform::CForegroundProcess::Find(name).empty()) {
      player->push_back(name);
      return {};
    }
  }
  return Fail(kExitUsage, "no player: none of mpv, vlc, ffplay is on PATH; set ZENTSTREAM_PLAYER or name one after --");
}

// Shows the last phase text, or "waiting" until a first one has arrived, for example "stream 7:
// waiting, 0 peers, down 0 B/s, up 0 B/s".
std::string OpenProgress(uint32_t id, const std::string& phase, const NetInfo& n) {
  std::string line = "stream " + std::to_string(id) + ": " + (phase.empty() ? "waiting" : phase) + ", " +
                     std::to_string(n.peers) + " peers, down " + Bytes(n.down) + "/s, up " + Bytes(n.up) + "/s";
  if (!n.live.value_or(false) && n.vodPercent > 0) {
    char text[32];
    std::snprintf(text, sizeof text, ", vod %.1f%%", n.vodPercent * 100);
    line += text;
  }
  return line;
}

// Runs the player on a new stream until it exits or we are interrupted
// (then it is ended), polling the stream (which keeps it) and showing its
// progress once a second; then stops the stream. The player's status is ours.
Status Open(Backend& backend, const Request& r) {
  uint32_t id = 0;
  Status status = backend.Start(r.start, &id);
  if (!status.ok()) return status;
  std::optional<std::string> url;
  status = backend.Url(id, &url);
  // A call can succeed and yet bring no URL; without one there is nothing to play, so it is turned
  // into a failure here.
  if (status.ok() && !url) status = Fail(kExitCallFailed, "the engine gave stream " + std::to_string(id) + " no play URL");
  if (!status.ok()) {
    // From Start on the stream exists, so every early return has to stop it. The result of the
    // stop is dropped in favour of the error that led here.
    backend.Stop(id);
    return status;
  }
  std::fprintf(stderr, "stream %u: %s\n", id, url->c_str());
  // Before the player runs, so that no Ctrl-C falls between.
  CatchInterrupts();
  std::vector<std::string> argv = r.player;
  argv.push_back(*url);
  platform::CForegroundProcess player;
  if (!player.Start(argv)) {
    // Saved first, because the calls made by Stop may overwrite errno.
    const int error = errno;
    backend.Stop(id);
    // 127 is what shells report for a command they cannot find. The player flag marks it as a
    // player's status, outside our own exit codes.
    Status failed = Fail(127, "cannot run " + argv[0] + ": " + std::strerror(error));
    failed.player = true;
    return failed;
  }

  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  // phase outlives a single poll, so a poll without new states still shows the last one; shown is
  // the progress line printed last.
  std::string phase, shown;
  // Turns false once a poll fails for good. The player then runs on without progress, and the stop
  // at the end is skipped.
  bool polling = true;
  int exit = 0;
  bool ended = false;
  // Due at once, so the first progress appears without a second's delay.
  auto due = std::chrono::steady_clock::now();
  // Ended comes first, so a player that exited at the same moment as Ctrl-C still counts as ended
  // and keeps its own status.
  while (!(ended = player.Ended(&exit)) && !g_interrupted) {
    if (polling && std::chrono::steady_clock::now() >= due) {
      // Steps from the previous due time, not from now, so the loop's delays do not add up. After
      // a call that took 3 s the missed polls follow in quick succession.
      due += std::chrono::seconds(1);
      std::vector<StateItem> items;
      NetInfo info;
      status = backend.States(id, &items);
      if (status.ok()) status = backend.Net(id, &info);
      // Erases only when a progress line is on screen; otherwise the message is printed without
      // escapes.
      const char* clear = terminal && !shown.empty() ? "\r\033[K" : "";
      if (!status.ok()) {
        if (g_interrupted) break;  // a call the signal cut short: the stop below still goes
        // The stream went with the service; the player finds out itself.
        polling = false;
        std::fprintf(stderr, "%szentstream-ctl: %s\n", clear, status.message.c_str());
        continue;
      }
      for (const StateItem& item : items) {
        if (item.code >= 8 && item.code <= 16) phase = item.text;  // the phases, "Buffer %d%%" last
        // A failed login and the engine's texts for the player.
        if (item.code == 3 || item.code == 4 || item.code == 22) std::fprintf(stderr, "%s%s\n", clear, item.text.c_str());
      }
      // Built after the states were handled, so a phase that came with this poll shows at once.
      const std::string line = OpenProgress(id, phase, info);
      if (terminal)
        std::fprintf(stderr, "\r\033[K%s", line.c_str());
      else if (line != shown)
        std::fprintf(stderr, "%s\n", line.c_str());
      shown = line;
    }
    // Much shorter than the polling second, so that the player's exit and Ctrl-C are noticed
    // quickly.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (terminal && !shown.empty()) std::fputs("\n", stderr);
  // The player first: its status is then its own, not its reaction to a
  // stream that ended under it.
  if (!ended) exit = player.End(std::chrono::seconds(5));
  const Status stopped = polling ? backend.Stop(id) : Status{};
  // The code is the player's, but the message is the stop's, so a failed stop can leave a text
  // beside exit status 0.
  return Status{exit, stopped.message, true};
}

// Names map to 1, 2 and 3 by their place in the table: "paused" is index 2 and gives 3. Other
// numbers pass through as they are, leaving it to the backend to refuse them.
bool ParsePlayState(const std::string& text, uint32_t* state) {
  static const char* const kNames[] = {"playing", "buffering", "paused"};
  for (uint32_t i = 0; i < std::size(kNames); ++i) {
    if (text == kNames[i]) {
      *state = i + 1;
      return true;
    }
  }
  return ParseId(text, state);
}

struct Command {
  // An entry without a parse function takes the options of start, which Run hands to ParseStart;
  // its usage is null as well, since ParseStart words its own complaints.
  const char* name;
  // Fills the request from the arguments; false: `usage` is the complaint.
  bool (*parse)(const std::vector<std::string>& args, Request* request);
  const char* usage;
  Status (*run)(Backend& backend, const Request& request);
};

bool OneId(const std::vector<std::string>& args, Request* r) { return args.size() == 1 && ParseId(args[0], &r->id); }

const Command kCommands[] = {
    {"open", nullptr, nullptr, [](Backend& backend, const Request& r) { return Open(backend, r); }},
    {"start", nullptr, nullptr,
     [](Backend& backend, const Request& r) {
       uint32_t id = 0;
       Status status = backend.Start(r.start, &id);
       if (!status.ok()) return status;
       std::printf("%u\n", id);
       // Watch may follow and run for long; the flush lets a reader on a pipe have the id right
       // away.
       std::fflush(stdout);
       return backend.StreamsOutliveUs() ? status : Watch(backend, id);
     }},
    {"url", OneId, "url needs one stream ID",
     [](Backend& backend, const Request& r) {
       std::optional<std::string> url;
       Status status = Lookup(backend, r.id, &url);
       if (status.ok()) std::printf("%s\n", url->c_str());
       return status;
     }},
    {"state", OneId, "state needs one stream ID",
     [](Backend& backend, const Request& r) {
       std::vector<StateItem> items;
       Status status = Known(backend, r.id);
       if (status.ok()) status = backend.States(r.id, &items);
       // Runs even after a failure: States may have added items before the call that failed, and
       // those are still printed.
       for (const StateItem& item : items) std::printf("%u %s\n", item.code, item.text.c_str());
       return status;
     }},
    {"watch", OneId, "watch needs one stream ID",
     [](Backend& backend, const Request& r) {
       Status status = Known(backend, r.id);
       return status.ok() ? Watch(backend, r.id) : status;
     }},
    {"net", OneId, "net needs one stream ID",
     [](Backend& backend, const Request& r) {
       Status status = Known(backend, r.id);
       NetInfo info;
       if (status.ok()) status = backend.Net(r.id, &info);
       if (status.ok()) std::printf("%s\n", Figures(info).c_str());
       return status;
     }},
    {"stop", OneId, "stop needs one stream ID",
     [](Backend& backend, const Request& r) {
       Status status = Known(backend, r.id);
       return status.ok() ? backend.Stop(r.id) : status;
     }},
    {"props",
     [](const std::vector<std::string>& args, Request* r) {
       if (args.size() < 2 || !ParseId(args[0], &r->id)) return false;
       // One slot per argument after the ID, so that args[i] can be parsed straight into props[i -
       // 1].
       r->props.resize(args.size() - 1);
       for (size_t i = 1; i < args.size(); ++i)
         if (!ParseProperty(args[i], &r->props[i - 1])) return false;
       return true;
     },
     "props needs a stream ID and NAME=VALUE...",
     [](Backend& backend, const Request& r) {
       Status status = Known(backend, r.id);
       return status.ok() ? backend.SetProperties(r.id, r.props) : status;
     }},
    {"play",
     [](const std::vector<std::string>& args, Request* r) {
       return args.size() == 2 && ParseId(args[0], &r->id) && ParsePlayState(args[1], &r->playState);
     },
     "play needs a stream ID and a STATE (playing, buffering, paused or a number)",
     [](Backend& backend, const Request& r) {
       Status status = Known(backend, r.id);
       return status.ok() ? backend.PlayState(r.id, r.playState) : status;
     }},
    {"vod",
     [](const std::vector<std::string>& args, Request* r) {
       if (args.size() != 1 || (args[0] != "on" && args[0] != "off")) return false;
       r->on = args[0] == "on";
       return true;
     },
     "vod needs on or off", [](Backend& backend, const Request& r) { return backend.Vod(r.on); }},
    {"check-update",
     [](const std::vector<std::string>& args, Request* r) {
       if (args.size() != 1) return false;
       r->url = args[0];
       return true;
     },
     "check-update needs one URL",
     [](Backend& backend, const Request& r) {
       Status status = backend.CheckUpdate(r.url);
       return status.ok() && !backend.StreamsOutliveUs() ? Hold(backend) : status;
     }},
    {"codecs",
     [](const std::vector<std::string>& args, Request* r) {
       // An explicit 0 is refused because the run function reads 0 as "no stream named".
       if (args.empty() || args.size() > 2 || (args.size() == 2 && (!ParseId(args[1], &r->id) || r->id == 0)))
         return false;
       r->url = args[0];
       return true;
     },
     "codecs needs a URL and may name a stream ID (1 or more)",
     [](Backend& backend, const Request& r) {
       // Without an ID there is nothing to look up, and the package is requested for no stream.
       Status status = r.id ? Known(backend, r.id) : Status{};
       if (status.ok()) status = backend.Codecs(r.url, r.id);
       return status.ok() && !backend.StreamsOutliveUs() ? Hold(backend) : status;
     }},
    {"test", [](const std::vector<std::string>& args, Request*) { return args.empty(); }, "test takes no arguments",
     [](Backend& backend, const Request&) {
       bool works = false;
       Status status = backend.CanWork(&works);
       if (!status.ok()) return status;
       std::printf("engine %s\n", works ? "works" : "does not work");
       // No message, because the line just printed already says it; only the exit code is left to
       // report.
       return works ? status : Status{kExitCannotWork, std::string()};
     }},
};

}  // namespace

Status Run(Backend& backend, const std::string& command, const std::vector<std::string>& args) {
  const Command* found = nullptr;
  for (const Command& c : kCommands)
    if (command == c.name) found = &c;
  if (!found) return Fail(kExitUsage, "unknown command " + command);
  Request request;
  // Only start and open have no parse function. ParseStart gets a place for the player's command
  // line only for open, which makes "--" an error for start.
  if (!found->parse) {
    const bool open = command == "open";
    Status parsed = ParseStart(command, args, &request.start, open ? &request.player : nullptr);
    if (parsed.ok() && open) parsed = ChoosePlayer(&request.player);
    if (!parsed.ok()) return parsed;
  } else if (!found->parse(args, &request)) {
    return Fail(kExitUsage, found->usage);
  }

  // Parsing is complete at this point, including the search for a player, so no stream is started
  // for a command line that cannot work.
  Status status = backend.Connect();
  return status.ok() ? found->run(backend, request) : status;
}

}  // namespace ctl
