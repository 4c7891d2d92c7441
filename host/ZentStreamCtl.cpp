// zentstream-ctl: drives the streams of a running service from a shell,
// through the object door (the default) or the local SOAP service.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "host/ZentStreamMarshal.h"
#include "platform/ClassObjects.h"
#include "platform/CodePage.h"
#include "platform/Door.h"
#include "platform/ForegroundProcess.h"
#include "platform/SharedMemory.h"
#include "platform/SocketOwner.h"
#include "platform/System.h"
#include "platform/Url.h"
#include "stream/ZentStreamLib.h"
#include "soap/PortBlock.h"
#include "stream/BlockBuffer.h"
#include "stream/Pack.h"
#include "soapZentStreamProxy.h"

namespace {

// The usage text promises these values, so a change here belongs there too. Open is the exception:
// it ends with the player's own status, or 127 when the player could not be run, and
// Status::player marks those.
enum ExitCode : int {
  kExitOk = 0,
  kExitUsage = 1,
  kExitNoService = 2,
  kExitRefused = 3,
  kExitCallFailed = 4,
  kExitCannotWork = 5,
  kExitOutputFailed = 6,
};

const char kUsage[] =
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

/// The outcome of one step: an exit code and, unless all went well, why.
struct Status {
  // A 0 can still come with a message: open may end with a player's 0 and the reason why the
  // stream did not stop. The reverse happens as well, as test gives kExitCannotWork without a
  // message.
  int code = kExitOk;
  std::string message;
  bool player = false;  // `code` is a player's exit status, not ours
  bool ok() const { return code == kExitOk; }
};

Status Fail(int code, std::string message) { return Status{code, std::move(message)}; }

struct StartArgs {
  std::string movieUrl;
  // Absent and empty differ: without --nat the service gets a null, with --nat= it gets an empty
  // text.
  std::optional<std::string> nat, cgi, action, stun;
  // Both ends as packed by ParsePorts, the low port in the low 16 bits and the high port above it;
  // 0 when --ports is absent.
  uint32_t portRange = 0;
  std::vector<std::pair<std::string, std::string>> props;
};

struct StateItem {
  uint32_t code;
  std::string text;
};

struct NetInfo {
  uint32_t peers = 0, down = 0, up = 0;
  uint64_t totalDown = 0, totalUp = 0;
  double netState = 0;
  std::optional<bool> live;  // unknown through SOAP
  uint64_t vodDownloaded = 0;
  // A fraction: the progress lines show 0.25 as 25.0%, while Figures prints it raw as 0.25.
  double vodPercent = 0;
};

/// One way of reaching the service.
class Backend {
 public:
  virtual ~Backend() = default;
  // Run calls this first and goes no further when it fails, so the other calls may count on its
  // work being done. Their out-parameters hold a full answer only when the Status is ok; States
  // may have appended some items before it failed.
  virtual Status Connect() = 0;
  virtual Status Start(const StartArgs& args, uint32_t* id) = 0;
  // No URL (`url` stays empty) where the service knows no such stream.
  virtual Status Url(uint32_t id, std::optional<std::string>* url) = 0;
  virtual Status States(uint32_t id, std::vector<StateItem>* items) = 0;
  virtual Status Net(uint32_t id, NetInfo* info) = 0;
  virtual Status Stop(uint32_t id) = 0;
  virtual Status SetProperties(uint32_t id, const std::vector<std::pair<std::string, std::string>>& props) = 0;
  virtual Status PlayState(uint32_t id, uint32_t state) = 0;
  virtual Status Vod(bool on) = 0;
  virtual Status CheckUpdate(const std::string& url) = 0;
  // `id` is the stream told how the run ended; 0 for none.
  virtual Status Codecs(const std::string& url, uint32_t id) = 0;
  virtual Status CanWork(bool* works) = 0;
  // Whether streams and update runs outlive this run (they do with a shared
  // object).
  virtual bool StreamsOutliveUs() const = 0;
  // Why a stream may be unknown here, for the message that says so.
  virtual std::string UnknownHint() const = 0;
};

// The backends learn of the refusal in different ways: the door by a success code other than S_OK,
// SOAP by a result other than 0.
Status PlayStateRefused(uint32_t state) {
  return Fail(kExitCallFailed, "the service refused play state " + std::to_string(state) +
                                   " (it knows 1 playing, 2 buffering, 3 paused)");
}

// The door gets here before the call, when PathIsURL turns the URL down, or after it on
// E_INVALIDARG; SOAP gets here on the result for a bad argument.
Status UrlRefused(const std::string& url) {
  return Fail(kExitCallFailed, "the service refused " + url + ": not a URL, or outside its update origins");
}

std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

// --- Door ---------------------------------------------------------------------------

class DoorBackend final : public Backend {
 public:
  ~DoorBackend() override {
    // Still null when a usage error ended the run before Connect.
    if (svr_) svr_->Release();
  }

  Status Connect() override {
    // The door and the marshaller have to be in place before the object is asked for, since it
    // lives in another process and the calls on svr_ travel through them.
    InstallDoor();
    RegisterZentStreamMarshal();
    const HRESULT hr = CoCreateInstance(CLSID_ZentStreamSvr, nullptr, CLSCTX_LOCAL_SERVER, IID_IZentStreamSvr,
                                        reinterpret_cast<void**>(&svr_));
    if (SUCCEEDED(hr)) return {};
    const std::string where = DoorSocketPath(CLSID_ZentStreamSvr);
    // A script can tell these apart by the exit code: 2 when no service answers, 3 when it belongs
    // to another user, 4 for the rest, where the message can give only the number.
    switch (hr) {
      case REGDB_E_CLASSNOTREG:
        return Fail(kExitNoService, "no service running (nothing answers at " + where + ")");
      case E_ACCESSDENIED:
        return Fail(kExitRefused, "the service refused us: it runs for another user (--soap reaches it)");
      case RPC_E_DISCONNECTED:
        return Fail(kExitNoService, "the service closed the connection");
      default:
        return Fail(kExitCallFailed, "cannot create the stream object: " + Hex(hr));
    }
  }

  Status Start(const StartArgs& args, uint32_t* id) override {
    // An option that was not given stays a null BSTR. The wrappers free the strings on every way
    // out, the early returns included.
    CComBSTR nat, cgi, action, stun;
    if (args.nat) nat.Reset(SysAllocString(platform::AnsiToWide(*args.nat)));
    if (args.cgi) cgi.Reset(SysAllocString(platform::AnsiToWide(*args.cgi)));
    if (args.action) action.Reset(SysAllocString(platform::AnsiToWide(*args.action)));
    if (args.stun) stun.Reset(SysAllocString(platform::AnsiToWide(*args.stun)));
    CComBSTR movie(platform::AnsiToWide(args.movieUrl));
    // Packed before the call, so that a list that is too long ends as a usage error with no stream
    // started. Without properties the call gets a null pointer and size 0.
    BlockBuffer props;
    if (!args.props.empty()) {
      PropertyPairs pairs;
      for (const auto& [name, value] : args.props) pairs.emplace_back(name, value);
      if (!PackPropertyList(pairs, props)) return Fail(kExitUsage, "properties too long");
    }
    ULONG streamId = 0;
    const HRESULT hr = svr_->StartStream(nat.get(), cgi.get(), action.get(), stun.get(), args.portRange, movie.get(),
                                         props.empty() ? nullptr : props.data(),
                                         static_cast<ULONG>(props.size()), &streamId);
    if (FAILED(hr)) return Failed("StartStream", hr);
    *id = streamId;
    return {};
  }

  Status Url(uint32_t id, std::optional<std::string>* url) override {
    BSTR text = nullptr;
    const HRESULT hr = svr_->GetStreamURL(id, &text);
    if (FAILED(hr)) return Failed("GetStreamURL", hr);
    // Success with a null text means that the stream is unknown: url stays empty, and Lookup turns
    // that into the message. SysFreeString accepts null, so the line below needs no test.
    if (text) *url = platform::WideToAnsi(text);
    SysFreeString(text);
    return {};
  }

  Status States(uint32_t id, std::vector<StateItem>* items) override {
    // The object hands out one queued state a call, so this goes on until it says that no more
    // follow. Code 0 carries no state and is dropped: a single answer of 0 with more false leaves
    // the list empty. States read before a failure stay in the list.
    for (;;) {
      ULONG code = 0;
      BSTR text = nullptr;
      VARIANT_BOOL more = VARIANT_FALSE;
      const HRESULT hr = svr_->GetStreamState(id, &code, &text, &more);
      if (FAILED(hr)) return Failed("GetStreamState", hr);
      if (code != 0) items->push_back(StateItem{code, platform::WideToAnsi(text)});
      SysFreeString(text);
      if (more == VARIANT_FALSE) return {};
    }
  }

  Status Net(uint32_t id, NetInfo* info) override {
    HRESULT hr = svr_->GetNetInfo(id, &info->peers, &info->down, &info->up, &info->totalDown, &info->totalUp,
                                  &info->netState);
    if (FAILED(hr)) return Failed("GetNetInfo", hr);
    VARIANT_BOOL live = VARIANT_FALSE;
    hr = svr_->IsLiveStream(id, &live);
    if (FAILED(hr)) return Failed("IsLiveStream", hr);
    info->live = live != VARIANT_FALSE;
    // A live stream has its VOD figures left at the zeros of NetInfo, and the progress lines leave
    // them out.
    if (!*info->live) {
      hr = svr_->GetVodDownInfo(id, &info->vodDownloaded, &info->vodPercent);
      if (FAILED(hr)) return Failed("GetVodDownInfo", hr);
    }
    return {};
  }

  Status Stop(uint32_t id) override {
    const HRESULT hr = svr_->StopStream(id);
    return FAILED(hr) ? Failed("StopStream", hr) : Status{};
  }

  Status SetProperties(uint32_t id, const std::vector<std::pair<std::string, std::string>>& props) override {
    // One call for each property, in the order given. A failure ends the loop with the earlier
    // ones already handed over: if b fails in a=1 b=2 c=3, a has gone through and c is not sent.
    for (const auto& [name, value] : props) {
      CComBSTR wideName(platform::AnsiToWide(name)), wideValue(platform::AnsiToWide(value));
      const HRESULT hr = svr_->SetProperty(id, wideName.get(), wideValue.get());
      if (FAILED(hr)) return Failed("SetProperty", hr);
    }
    return {};
  }

  Status PlayState(uint32_t id, uint32_t state) override {
    const HRESULT hr = svr_->NotifyPlayState(id, state);
    if (FAILED(hr)) return Failed("NotifyPlayState", hr);
    // FAILED is false for S_FALSE and other success codes, so a refusal shows only in the
    // comparison with S_OK.
    return hr == S_OK ? Status{} : PlayStateRefused(state);
  }

  Status Vod(bool on) override {
    const HRESULT hr = on ? svr_->StartVodService() : svr_->StopVodService();
    return FAILED(hr) ? Failed(on ? "StartVodService" : "StopVodService", hr) : Status{};
  }

  // The SOAP service checks the URL's form before it hands it on; the object
  // checks only its origin.
  Status CheckUpdate(const std::string& url) override {
    if (!platform::PathIsURL(url)) return UrlRefused(url);
    CComBSTR wide(platform::AnsiToWide(url));
    return Updated("CheckSetupVersion", svr_->CheckSetupVersion(wide.get()), url);
  }

  Status Codecs(const std::string& url, uint32_t id) override {
    if (!platform::PathIsURL(url)) return UrlRefused(url);
    CComBSTR wide(platform::AnsiToWide(url));
    return Updated("DownloadCodecs", svr_->DownloadCodecs(id, wide.get()), url);
  }

  Status CanWork(bool* works) override {
    VARIANT_BOOL canWork = VARIANT_FALSE;
    const HRESULT hr = svr_->CanWork(&canWork);
    if (FAILED(hr)) return Failed("CanWork", hr);
    *works = canWork != VARIANT_FALSE;
    return {};
  }

  bool StreamsOutliveUs() const override { return false; }
  std::string UnknownHint() const override { return " (through the door only streams started by this run are known)"; }

 private:
  static Status Failed(const char* call, HRESULT hr) {
    // The code matters beyond the exit status: Watch does not try to stop the stream when it sees
    // kExitNoService.
    if (hr == RPC_E_DISCONNECTED) return Fail(kExitNoService, "lost the connection to the service");
    return Fail(kExitCallFailed, std::string(call) + " failed: " + Hex(hr));
  }
  static Status Updated(const char* call, HRESULT hr, const std::string& url) {
    // Tested ahead of Failed, so that the message names the URL instead of giving a bare number.
    if (hr == E_INVALIDARG) return UrlRefused(url);
    return FAILED(hr) ? Failed(call, hr) : Status{};
  }

  // One reference, taken by Connect and released by the destructor. The streams started through it
  // end with it, which is why start, check-update and codecs hold on to the backend.
  IZentStreamSvr* svr_ = nullptr;
};

// --- SOAP ----------------------------------------------------------------------------

}  // namespace

// The runtime library looks the namespace table up by this global name.
#include "ZentStream.nsmap"

namespace {

// Texts travel as UTF-8; the shell speaks the locale's character set.
std::string ToWire(const std::string& text) { return platform::WideToUtf8(platform::AnsiToWide(text)); }
std::string FromWire(const std::string& text) { return platform::WideToAnsi(platform::Utf8ToWide(text)); }
// A text missing from the answer is a null pointer and becomes an empty string.
std::string FromWire(const char* text) { return text ? FromWire(std::string(text)) : std::string(); }

/// A text on its way to the service, in UTF-8; null when absent. The proxy
/// takes non-const pointers, into this object.
class WireText {
 public:
  // The pointer from get() leads into this object, so the object has to outlive the call that uses
  // it.
  explicit WireText(const std::string& text) : text_(ToWire(text)) {}
  explicit WireText(const std::optional<std::string>& text) {
    if (text) text_ = ToWire(*text);
  }
  WireText(const WireText&) = delete;
  WireText& operator=(const WireText&) = delete;
  // Lets WireProperties keep these in a vector. A short string stores its characters inside the
  // object, so a move can change the address that get() gave before; pointers may be taken only
  // after the last move.
  WireText(WireText&&) = default;
  // Null says that the text was not given; an empty text still yields a pointer, to its
  // terminator.
  char* get() { return text_ ? text_->data() : nullptr; }

 private:
  std::optional<std::string> text_;
};

/// A property list on its way to the service, as the SOAP array.
class WireProperties {
 public:
  explicit WireProperties(const std::vector<std::pair<std::string, std::string>>& props) {
    // Each property takes two places, its name at 2i and its value at 2i + 1, so the second
    // property is at 2 and 3. The pointers are taken in a second pass, when texts_ has its full
    // size and no longer moves its elements.
    texts_.reserve(props.size() * 2);
    for (const auto& [name, value] : props) {
      texts_.emplace_back(name);
      texts_.emplace_back(value);
    }
    items_.resize(props.size());
    for (size_t i = 0; i < items_.size(); ++i) {
      items_[i].szPropName = texts_[2 * i].get();
      items_[i].szPropValue = texts_[2 * i + 1].get();
    }
  }
  // The array borrows items_, which borrows the texts. It is good only while this object lives, so
  // callers keep the object in a local variable until the call has returned.
  ArrayOfChannelProperty get() {
    ArrayOfChannelProperty array;
    array.__ptr = items_.empty() ? nullptr : items_.data();
    array.__size = static_cast<int>(items_.size());
    return array;
  }

 private:
  std::vector<WireText> texts_;
  std::vector<ns__channel_property> items_;
};

class SoapBackend final : public Backend {
 public:
  Status Connect() override {
    const char* password = std::getenv("ZENTSTREAM_PASSWORD");
    // An unset variable is sent as an empty password and is not an error here.
    password_ = password ? password : "";
    std::string path;
    // owner_ receives the owner of the block, which CheckedConnect later compares with the owner
    // of the listening socket. Nothing is connected yet: a block left behind by a dead service
    // passes, and the first call finds out.
    const auto bytes = platform::ReadSharedMemory(PortBlock::kName, PortBlock::kSize, &path, &owner_);
    if (!bytes && platform::GetLastError() == EPERM)
      return Fail(kExitNoService, "the port block at " + path + " is not the service's; not read");
    if (!bytes) return Fail(kExitNoService, "no service running (no port block at " + path + ")");
    // Keeps the text before the first NUL, such as ListenPort:8080. Without a NUL, find gives npos
    // and substr takes everything.
    const std::string block = bytes->substr(0, bytes->find('\0'));
    const char kPrefix[] = "ListenPort:";
    if (block.compare(0, sizeof kPrefix - 1, kPrefix) != 0)
      return Fail(kExitNoService, "no service running (no port published in " + path + ")");
    char* stop = nullptr;
    // sizeof counts the terminator, so the digits start at offset 11. With 8080 strtol stops at
    // the end of the text; 8080x leaves the x at *stop, and a text without digits gives 0, so both
    // are turned down below.
    const long port = std::strtol(block.c_str() + sizeof kPrefix - 1, &stop, 10);
    if (port <= 0 || port > 65535 || *stop != '\0')
      return Fail(kExitNoService, "the port block at " + path + " holds no port");
    port_ = static_cast<uint16_t>(port);
    // Every connection the proxy makes is checked before it carries a byte.
    connect_ = proxy_.fopen;
    // connect_ must have taken the runtime's function before this line replaces it. A second
    // Connect on the same object would save CheckedConnect itself and make it call itself without
    // end, so Connect runs once per object. The user field below leads the static function back
    // here.
    proxy_.fopen = &CheckedConnect;
    proxy_.user = this;
    return {};
  }

  Status Start(const StartArgs& args, uint32_t* id) override {
    // These locals own the bytes that info points to, so they have to stay in scope until Call has
    // returned.
    WireText movie(args.movieUrl), nat(args.nat), cgi(args.cgi), action(args.action), stun(args.stun);
    WireProperties props(args.props);
    stream_info info;
    info.strNat = nat.get();
    info.strCGI = cgi.get();
    info.strAction = action.get();
    info.strStun = stun.get();
    info.strMovieURL = movie.get();
    // The wire type is signed. A high port of 32768 or more sets the top bit and makes the number
    // negative, but the 32 bits stay the same: 40000-40010 travels as 0x9C4A9C40.
    info.ulPortRange = static_cast<int32_t>(args.portRange);
    info.propList = props.get();
    ns__startStreamResponse response;
    Status status = Call(response, [&](const char* at, char* pwd) {
      return proxy_.startStream(at, nullptr, pwd, &info, response);
    });
    if (!status.ok()) return status;
    // Call has dealt with transport errors and a wrong password; what remains is the service's own
    // verdict, and the stream ID is taken only with result 0.
    if (response.result != kResultOk) return Fail(kExitCallFailed, "the service could not start the stream");
    *id = static_cast<uint32_t>(response.nStreamID);
    return {};
  }

  Status Url(uint32_t id, std::optional<std::string>* url) override {
    ns__getStreamURLResponse response;
    Status status = Call(response, [&](const char* at, char* pwd) {
      return proxy_.getStreamURL(at, nullptr, pwd, Id(id), response);
    });
    // Another result is no error here: the status stays ok and url stays empty, which Lookup reads
    // as an unknown stream. FromWire copies the text, whose memory goes with the next call.
    if (status.ok() && response.result == kResultOk && response.szStreamUrl) *url = FromWire(response.szStreamUrl);
    return status;
  }

  Status States(uint32_t id, std::vector<StateItem>* items) override {
    ns__getStreamStateResponse response;
    Status status = Call(response, [&](const char* at, char* pwd) {
      return proxy_.getStreamState(at, nullptr, pwd, Id(id), response);
    });
    // An answer without a list counts as no queued states, not as a failure.
    if (!status.ok() || !response.ssl.__ptr) return status;
    for (int i = 0; i < response.ssl.__size; ++i) {
      const ns__stream_state& item = response.ssl.__ptr[i];
      items->push_back(StateItem{static_cast<uint32_t>(item.ulStateID), FromWire(item.szStateDesc)});
    }
    return {};
  }

  Status Net(uint32_t id, NetInfo* info) override {
    ns__getStreamNetInfoResponse response;
    Status status = Call(response, [&](const char* at, char* pwd) {
      return proxy_.getStreamNetInfo(at, nullptr, pwd, Id(id), response);
    });
    if (!status.ok()) return status;
    if (response.result != kResultOk) return Fail(kExitCallFailed, "the service has no figures for the stream");
    // The service sends 32-bit figures as signed numbers.
    info->peers = static_cast<uint32_t>(response.ulConnectNums);
    info->down = static_cast<uint32_t>(response.ulDownSpeed);
    info->up = static_cast<uint32_t>(response.ulUpSpeed);
    info->totalDown = response.ulTotalDown;
    info->totalUp = response.ulTotalUp;
    info->netState = response.dbNetState;
    info->vodDownloaded = response.ulVodDownloaded;
    info->vodPercent = response.dbVodDownPercent;
    // The answer does not say whether the stream is live (its VOD figures
    // stay 0 then).
    return {};
  }

  Status Stop(uint32_t id) override {
    ns__stopStreamResponse response;
    Status status = Call(response, [&](const char* at, char* pwd) {
      return proxy_.stopStream(at, nullptr, pwd, Id(id), response);
    });
    // bStop is the service's answer about the stream, apart from whether the call itself went
    // through.
    if (status.ok() && !response.bStop) return Fail(kExitCallFailed, "the stream did not stop");
    return status;
  }

  Status SetProperties(uint32_t id, const std::vector<std::pair<std::string, std::string>>& props) override {
    WireProperties list(props);
    ns__setPropertiesResponse response;
    return Call(response, [&](const char* at, char* pwd) {
      return proxy_.setProperties(at, nullptr, pwd, Id(id), list.get(), response);
    });
  }

  Status PlayState(uint32_t id, uint32_t state) override {
    ns__notifyStreamPlayStateResponse response;
    Status status = Call(response, [&](const char* at, char* pwd) {
      return proxy_.notifyStreamPlay(at, nullptr, pwd, Id(id), static_cast<int32_t>(state), response);
    });
    if (status.ok() && response.result != kResultOk) return PlayStateRefused(state);
    return status;
  }

  Status Vod(bool on) override {
    if (on) {
      ns__startVodServiceResponse response;
      return Call(response, [&](const char* at, char* pwd) { return proxy_.startVodService(at, nullptr, pwd, response); });
    }
    ns__stopVodServiceResponse response;
    return Call(response, [&](const char* at, char* pwd) { return proxy_.stopVodService(at, nullptr, pwd, response); });
  }

  Status CheckUpdate(const std::string& url) override {
    WireText text(url);
    ns__checkFileVersionResponse response;
    Status status = Call(response, [&](const char* at, char* pwd) {
      return proxy_.checkFileVersion(at, nullptr, pwd, text.get(), response);
    });
    if (status.ok() && response.result == kResultBadArgument) return UrlRefused(url);
    return status;
  }

  Status Codecs(const std::string& url, uint32_t id) override {
    // The service takes a codec run only on behalf of a stream.
    if (id == 0) return Fail(kExitUsage, "codecs through SOAP needs the ID of the stream to tell");
    WireText text(url);
    downcodecs_info info;
    info.nStreamID = Id(id);
    info.szUpdateURL = text.get();
    ns__downloadCodecsResponse response;
    Status status = Call(response, [&](const char* at, char* pwd) {
      return proxy_.downloadCodecs(at, nullptr, pwd, &info, response);
    });
    if (status.ok() && response.result == kResultBadArgument) return UrlRefused(url);
    return status;
  }

  Status CanWork(bool* works) override {
    ns__TestConnectResponse response;
    // Call does not look at the result of this operation, because a wrong password arrives as a
    // fault. So a result other than 1 that gets past it is read as an engine that does not work.
    Status status = Call(response, [&](const char* at, char* pwd) {
      return proxy_.TestConnect(at, nullptr, pwd, response);
    });
    if (!status.ok()) return status;
    *works = response.result == kResultCanWork;
    return {};
  }

  bool StreamsOutliveUs() const override { return true; }
  std::string UnknownHint() const override { return " (it has no play URL for it)"; }

 private:
  // The values of "result" that the ctl tells apart.
  static constexpr int kResultCanWork = 1;
  static constexpr int kResultOk = 0;
  static constexpr int kResultBadPassword = -1;
  static constexpr int kResultBadArgument = -3;

  // The wire carries stream IDs as signed numbers, and Start casts them back: 4000000000 goes out
  // as -294967296 and keeps its 32 bits.
  static int Id(uint32_t id) { return static_cast<int32_t>(id); }

  // The runtime's connect, then the check that the socket which took the
  // connection belongs to the owner of the port block (root or us). A port
  // block outlives a killed service, and anybody may listen on the port it
  // names after that: such a listener gets neither the password nor
  // anything else.
  static SOAP_SOCKET CheckedConnect(struct soap* soap, const char* endpoint, const char* host, int port) {
    auto* self = static_cast<SoapBackend*>(soap->user);
    const SOAP_SOCKET socket = self->connect_(soap, endpoint, host, port);
    // The runtime has set its own error for this, and Failed reports it.
    if (!soap_valid_socket(socket)) return socket;
    const std::optional<uint32_t> owner = platform::PeerSocketOwner(socket);
    // An owner that could not be found out is an empty optional, which equals no uid, so the
    // doubtful case is refused along with the wrong one.
    if (owner == self->owner_) return socket;
    const std::string where = "127.0.0.1:" + std::to_string(self->port_);
    if (owner)
      self->refused_ = "the listener on " + where + " belongs to uid " + std::to_string(*owner) +
                       ", not to the service's owner (uid " + std::to_string(self->owner_) + "): nothing sent";
    else
      self->refused_ = "cannot tell who listens on " + where + " (" + std::strerror(platform::GetLastError()) +
                       "): nothing sent";
    // Closed here, before the runtime writes anything to it.
    soap->socket = SOAP_INVALID_SOCKET;
    ::close(socket);
    // Makes the runtime give the call up as a failed connect. The user gets the text in refused_
    // instead, since Call looks at that before the error code.
    soap->error = SOAP_TCP_ERROR;
    return SOAP_INVALID_SOCKET;
  }

  // One operation through the proxy: `invoke` sends it to the endpoint with
  // the password and reads `response`. A fault, a wrong password and a dead
  // service come back as failures. What the answer holds lives until the
  // next call.
  template <class Response, class Invoke>
  Status Call(Response& response, Invoke invoke) {
    // Frees what the runtime still holds of the previous answer, so pointers into it end here.
    // Without this a long watch would take more memory with each poll.
    proxy_.destroy();
    // Positive values are seconds. A service that hangs makes the call fail instead of holding the
    // run for ever.
    proxy_.connect_timeout = proxy_.send_timeout = proxy_.recv_timeout = 30;
    // A service that dies while the request is being written has to show up as an error; a SIGPIPE
    // would end this program before it could report anything.
    proxy_.socket_flags = MSG_NOSIGNAL;
    const std::string endpoint = "http://127.0.0.1:" + std::to_string(port_) + "/";
    WireText password(password_);
    // A text left from an earlier call would make this one look refused, as it is tested ahead of
    // the error code.
    refused_.clear();
    const int error = invoke(endpoint.c_str(), password.get());
    if (!refused_.empty()) return Fail(kExitRefused, refused_);
    if (error != SOAP_OK) return Failed(error, std::is_same_v<Response, ns__TestConnectResponse>);
    // Decided at compile time because the results differ in meaning: in the other answers -1 is a
    // wrong password, while TestConnect uses its result for the state of the engine and answers a
    // wrong password with a fault.
    if constexpr (!std::is_same_v<Response, ns__TestConnectResponse>) {
      if (response.result == kResultBadPassword) return Fail(kExitRefused, "wrong password (ZENTSTREAM_PASSWORD)");
    }
    return {};
  }

  Status Failed(int error, bool testConnect) {
    const std::string port = std::to_string(port_);
    switch (error) {
      // errnum holds the system's reason. When it is 0 there is none, and strerror would give the
      // text for success.
      case SOAP_TCP_ERROR:
        return Fail(kExitNoService, "no service on port " + port + ": " +
                                        (proxy_.errnum ? std::strerror(proxy_.errnum) : "cannot connect"));
      // The connection was made but ended with no answer. That counts as a service gone away, so
      // Watch will not ask it to stop the stream.
      case SOAP_EOF:
        return Fail(kExitNoService, "the service on port " + port + " gave no answer");
      case SOAP_CLI_FAULT:
      case SOAP_SVR_FAULT:
      case SOAP_FAULT:
      case SOAP_MUSTUNDERSTAND:
      case SOAP_VERSIONMISMATCH: {
        // TestConnect answers a wrong password with a fault, not a result.
        if (testConnect) return Fail(kExitRefused, "wrong password (ZENTSTREAM_PASSWORD)");
        const char* text = proxy_.soap_fault_string();
        return Fail(kExitCallFailed, "the service answered with a fault: " + FromWire(text ? text : "(no text)"));
      }
      default:
        break;
    }
    // The runtime reports HTTP answers other than a SOAP one by their status.
    if (error >= 100 && error < 600)
      return Fail(kExitCallFailed, "the service answered HTTP " + std::to_string(error));
    // Other errors of the runtime come without a fault from the service, so the library is asked
    // to fill in its own text for the code. That text has not crossed the wire and needs no
    // FromWire.
    soap_set_fault(&proxy_);
    const char* text = proxy_.soap_fault_string();
    // The temporary string made from the number lives to the end of this statement, long enough to
    // be copied into the message.
    return Fail(kExitCallFailed, std::string("the SOAP call failed: ") + (text ? text : std::to_string(error).c_str()));
  }

  // Texts are kept as UTF-8 in both directions, which ToWire and FromWire count on. SOAP_XML_TREE
  // writes requests as a plain tree, without id and href references between elements.
  ZentStreamProxy proxy_{SOAP_C_UTFSTRING, SOAP_C_UTFSTRING | SOAP_XML_TREE};
  std::string password_;
  uint16_t port_ = 0;
  uint32_t owner_ = 0;  // of the port block
  SOAP_SOCKET (*connect_)(struct soap*, const char*, const char*, int) = nullptr;
  std::string refused_;  // why the last connection was refused; empty when it was not
};

// --- Commands ------------------------------------------------------------------------

volatile std::sig_atomic_t g_interrupted = 0;

// Little else may be done in a signal handler; the loops of Watch, Hold and Open look at the flag
// and do the stopping.
void OnSignal(int) { g_interrupted = 1; }

// Called only by the commands with something to wind down. Until then Ctrl-C ends the program in
// the default way.
void CatchInterrupts() {
  struct sigaction action {};
  action.sa_handler = &OnSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a blocking call should come back so we can stop.
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

// A line for scripts, with raw numbers, and live as 1, 0 or, when unknown, a question mark. The
// casts match %llu, since uint64_t is a different type on some platforms.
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

std::string Bytes(uint64_t bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  // Divides until the value is below 1024 or the last unit is reached: 1536 becomes 1.5 KiB, 1023
  // stays 1023 B, and 5000 TiB stays in TiB because the index must not leave the table.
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
  std::snprintf(line, sizeof line, "stream %u: %u peers, down %s/s, up %s/s, total %s down %s up, state %.2f", id,
                n.peers, Bytes(n.down).c_str(), Bytes(n.up).c_str(), Bytes(n.totalDown).c_str(),
                Bytes(n.totalUp).c_str(), n.netState);
  std::string text = line;
  // An unknown live counts as not live, so through SOAP the figures decide: those of a live stream
  // stay 0 and nothing is added.
  if (!n.live.value_or(false) && (n.vodDownloaded || n.vodPercent > 0)) {
    std::snprintf(line, sizeof line, ", vod %.1f%% (%s)", n.vodPercent * 100, Bytes(n.vodDownloaded).c_str());
    text += line;
  }
  return text;
}

// Polls once a second until interrupted or the service goes away, then stops
// the stream (when the service is still there to ask).
Status Watch(Backend& backend, uint32_t id) {
  CatchInterrupts();
  // On a terminal the figures overwrite one line: \r returns to its start and \033[K clears it,
  // and a new state takes its place before the figures are drawn again below. A file or pipe gets
  // whole lines from Figures.
  const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  Status status;
  while (!g_interrupted) {
    std::vector<StateItem> items;
    status = backend.States(id, &items);
    if (!status.ok()) break;
    for (const StateItem& item : items) std::printf("%s%u %s\n", terminal ? "\r\033[K" : "", item.code, item.text.c_str());
    NetInfo info;
    status = backend.Net(id, &info);
    if (!status.ok()) break;
    if (terminal)
      std::printf("\r\033[K%s", ProgressLine(id, info).c_str());
    else
      std::printf("%s\n", Figures(info).c_str());
    // The terminal line ends without a newline and a pipe is buffered, so the reader would
    // otherwise wait. The test below needs the flush too, since a write error shows only once the
    // buffer is written out.
    std::fflush(stdout);
    if (std::ferror(stdout)) break;  // nobody reads us: stop as on Ctrl-C, reported at the end
    // About a second in ten slices, so that an interrupt is noticed within about a tenth of a
    // second.
    for (int i = 0; i < 10 && !g_interrupted; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (terminal) std::printf("\n");
  // Nobody is left to stop the stream. After other failures the stop is still tried, but the first
  // failure is the one returned, as it tells why the watch ended.
  if (status.code == kExitNoService) return status;
  const Status stopped = backend.Stop(id);
  return status.ok() ? stopped : status;
}

bool ParseId(const std::string& text, uint32_t* id) {
  // Digits only, which keeps out the signs and blanks that strtoull would take. Ten digits cannot
  // overflow 64 bits, so 4294967296 is caught by the comparison below, while eleven digits are
  // refused even with leading zeros.
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  if (value > UINT32_MAX) return false;
  *id = static_cast<uint32_t>(value);
  return true;
}

bool ParsePorts(const std::string& text, uint32_t* range) {
  const size_t dash = text.find('-');
  uint32_t low = 0, high = 0;
  // Without a dash find gives npos and substr takes the whole text, so 8000 means 8000-8000. Both
  // 8000- and -8010 fail, because ParseId turns an empty text down.
  if (!ParseId(text.substr(0, dash), &low)) return false;
  if (dash == std::string::npos)
    high = low;
  else if (!ParseId(text.substr(dash + 1), &high))
    return false;
  // Has to come before the packing, where a low port above 65535 would run into the high half and
  // a high one would lose its upper bits. 8000-8010 becomes 0x1F4A1F40.
  if (low > 65535 || high > 65535 || low > high) return false;
  *range = low | (high << 16);
  return true;
}

bool ParseProperty(const std::string& text, std::pair<std::string, std::string>* prop) {
  const size_t at = text.find('=');
  // The first = divides, so a=b=c is the name a with the value b=c. An empty value passes, an
  // empty name does not.
  if (at == std::string::npos || at == 0) return false;
  *prop = {text.substr(0, at), text.substr(at + 1)};
  return true;
}

// Options of start and open, as "--name value" or "--name=value"; for open
// (`player` given) a player's command line may follow "--".
Status ParseStart(const std::string& command, const std::vector<std::string>& args, StartArgs* start,
                  std::vector<std::string>* player) {
  // A flag of its own, since an empty MOVIE_URL argument counts as given.
  bool haveUrl = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (arg == "--") {
      if (!player) return Fail(kExitUsage, command + " runs no player (open does)");
      player->assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      if (player->empty()) return Fail(kExitUsage, "-- needs a PLAYER");
      break;
    }
    if (arg.compare(0, 2, "--") != 0) {
      if (haveUrl) return Fail(kExitUsage, command + " takes one MOVIE_URL");
      start->movieUrl = arg;
      haveUrl = true;
      continue;
    }
    std::string value;
    // Only the first = divides, so --prop=a=b is --prop with the value a=b. In the form with a
    // space the next argument is the value whatever it looks like: --nat --cgi sets nat to --cgi.
    const size_t eq = arg.find('=');
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return Fail(kExitUsage, arg + " needs a value");
    }
    // A repeated option replaces the earlier value; only --prop collects, in the order given.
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
  // The question is asked once a second only to notice that the service has gone; the answer in
  // works is not used. Testing the flag again after the sleep keeps an interrupt from starting one
  // more call.
  while (!g_interrupted) {
    for (int i = 0; i < 10 && !g_interrupted; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (g_interrupted) break;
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
  // With this test done, callers may dereference url whenever the status is ok.
  if (!*url) return Fail(kExitCallFailed, "the service knows no stream " + std::to_string(id) + backend.UnknownHint());
  return {};
}

Status Known(Backend& backend, uint32_t id) {
  std::optional<std::string> url;
  return Lookup(backend, id, &url);
}

/// A command line, parsed.
struct Request {
  StartArgs start;
  std::vector<std::string> player;  // open: program and arguments, the URL to come
  uint32_t id = 0;
  std::vector<std::pair<std::string, std::string>> props;
  uint32_t playState = 0;
  bool on = false;
  std::string url;
};

// The player's command line for open when none follows "--".
Status ChoosePlayer(std::vector<std::string>* player) {
  if (!player->empty()) return {};
  // The value becomes one argument as a whole, with no splitting, so it can name a program but not
  // add options to it. An empty value counts as unset.
  if (const char* named = std::getenv("ZENTSTREAM_PLAYER"); named && *named) {
    player->push_back(named);
    return {};
  }
  // The search happens while Run is still parsing, so a machine without a player ends the run
  // before a stream is started.
  for (const char* name : {"mpv", "vlc", "ffplay"}) {
    if (!platform::CForegroundProcess::Find(name).empty()) {
      player->push_back(name);
      return {};
    }
  }
  return Fail(kExitUsage, "no player: none of mpv, vlc, ffplay is on PATH; set ZENTSTREAM_PLAYER or name one after --");
}

std::string OpenProgress(uint32_t id, const std::string& phase, const NetInfo& n) {
  // phase is the latest text with a code from 8 to 16 that Open has seen; before the first one the
  // line says waiting.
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
  if (status.ok() && !url) status = Fail(kExitCallFailed, "the engine gave stream " + std::to_string(id) + " no play URL");
  if (!status.ok()) {
    // Once Start has succeeded, each early return has to stop the stream first; through SOAP it
    // would otherwise go on after this run.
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
    // Saved first, because Stop may change errno. 127 is what shells return for a command they
    // cannot find, and the player mark keeps it apart from the codes of ExitCode.
    const int error = errno;
    backend.Stop(id);
    Status failed = Fail(127, "cannot run " + argv[0] + ": " + std::strerror(error));
    failed.player = true;
    return failed;
  }

  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  std::string phase, shown;
  // Turns false for good when a poll fails without an interrupt. The loop then only waits for the
  // player, and the stop at the end is skipped.
  bool polling = true;
  int exit = 0;
  bool ended = false;
  auto due = std::chrono::steady_clock::now();
  // Ended comes first so that its answer is kept: after the loop, ended tells whether exit already
  // holds the player's status or End has to fetch it.
  while (!(ended = player.Ended(&exit)) && !g_interrupted) {
    if (polling && std::chrono::steady_clock::now() >= due) {
      // Counted from the last due time, not from now, so the time the calls take does not add up.
      // The short sleep below is separate, to notice the player's end and Ctrl-C sooner than the
      // next poll.
      due += std::chrono::seconds(1);
      std::vector<StateItem> items;
      NetInfo info;
      status = backend.States(id, &items);
      if (status.ok()) status = backend.Net(id, &info);
      // Clears the progress line before a message takes its place; there is none before the first
      // poll or when standard error is not a terminal.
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
      const std::string line = OpenProgress(id, phase, info);
      if (terminal)
        std::fprintf(stderr, "\r\033[K%s", line.c_str());
      else if (line != shown)
        std::fprintf(stderr, "%s\n", line.c_str());
      // Lets a file or pipe get a line only when it differs from the last, and tells the code
      // after the loop that a terminal line still needs its newline.
      shown = line;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (terminal && !shown.empty()) std::fputs("\n", stderr);
  // The player first: its status is then its own, not its reaction to a
  // stream that ended under it.
  if (!ended) exit = player.End(std::chrono::seconds(5));
  const Status stopped = polling ? backend.Stop(id) : Status{};
  // The code stays the player's even when the stop failed; the reason for that still reaches
  // standard error through Main.
  return Status{exit, stopped.message, true};
}

bool ParsePlayState(const std::string& text, uint32_t* state) {
  static const char* const kNames[] = {"playing", "buffering", "paused"};
  // The place in the table gives the number: paused is at index 2 and becomes 3. Any other text
  // has to be a number, and one such as 7 passes here and is left to the service to judge.
  for (uint32_t i = 0; i < std::size(kNames); ++i) {
    if (text == kNames[i]) {
      *state = i + 1;
      return true;
    }
  }
  return ParseId(text, state);
}

// open and start have a null parse and usage; Run hands their arguments to ParseStart, which words
// its own complaints.
struct Command {
  const char* name;
  // Fills the request from the arguments; false: `usage` is the complaint.
  bool (*parse)(const std::vector<std::string>& args, Request* request);
  const char* usage;
  Status (*run)(Backend& backend, const Request& request);
};

bool OneId(const std::vector<std::string>& args, Request* r) { return args.size() == 1 && ParseId(args[0], &r->id); }

// The lambdas capture nothing, so they convert to the plain function pointers of Command, and what
// they need comes in the request. Run finds a row by name; a new command needs a row here and its
// lines in kUsage.
const Command kCommands[] = {
    {"open", nullptr, nullptr, [](Backend& backend, const Request& r) { return Open(backend, r); }},
    {"start", nullptr, nullptr,
     [](Backend& backend, const Request& r) {
       uint32_t id = 0;
       Status status = backend.Start(r.start, &id);
       if (!status.ok()) return status;
       std::printf("%u\n", id);
       // Written out at once, since Watch may run for long and a script reading a pipe waits for
       // the ID. Through SOAP the run can end here; through the door that would end the stream, so
       // it is watched.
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
       // Runs even after a failure, as states already taken from the queue would otherwise be
       // lost.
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
       // Sized ahead so that args[i] fills props[i - 1]; args[0] is the stream ID.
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
       // An ok status says that the run was handed over, not that it has finished. Through the
       // door it would end with this process, hence Hold.
       return status.ok() && !backend.StreamsOutliveUs() ? Hold(backend) : status;
     }},
    {"codecs",
     [](const std::vector<std::string>& args, Request* r) {
       // An ID of 0 is turned down because Request::id uses 0 for no stream named, and the command
       // would then run as if the ID had been left out.
       if (args.empty() || args.size() > 2 || (args.size() == 2 && (!ParseId(args[1], &r->id) || r->id == 0)))
         return false;
       r->url = args[0];
       return true;
     },
     "codecs needs a URL and may name a stream ID (1 or more)",
     [](Backend& backend, const Request& r) {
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
       // The answer is already on standard output, so the failing code goes without a message.
       return works ? status : Status{kExitCannotWork, std::string()};
     }},
};

Status Run(Backend& backend, const std::string& command, const std::vector<std::string>& args) {
  const Command* found = nullptr;
  for (const Command& c : kCommands)
    if (command == c.name) found = &c;
  if (!found) return Fail(kExitUsage, "unknown command " + command);
  Request request;
  // The whole command line is checked before Connect, so a usage error reads the same with or
  // without a running service and leaves nothing started.
  if (!found->parse) {
    const bool open = command == "open";
    // The null player for start is what makes ParseStart refuse a -- there.
    Status parsed = ParseStart(command, args, &request.start, open ? &request.player : nullptr);
    if (parsed.ok() && open) parsed = ChoosePlayer(&request.player);
    if (!parsed.ok()) return parsed;
  } else if (!found->parse(args, &request)) {
    return Fail(kExitUsage, found->usage);
  }

  Status status = backend.Connect();
  return status.ok() ? found->run(backend, request) : status;
}

int Main(int argc, char** argv) {
  bool soap = false;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Wins wherever it stands before a --, even after a command or in the place of an option's
    // value.
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return kExitOk;
    }
    if (arg == "--version") {
      std::fputs("zentstream-ctl " ZENT_VERSION "\n", stdout);
      return kExitOk;
    }
    // Counts only ahead of the command; after it, --soap is left for the command's own parser.
    if (arg == "--soap" && rest.empty()) {
      soap = true;
      continue;
    }
    if (arg == "--" && !rest.empty()) {  // what follows is a player's, however it reads
      // The -- goes along, as ParseStart needs it to find the player. Copying the rest unread lets
      // a --help behind it reach the player.
      rest.insert(rest.end(), argv + i, argv + argc);
      break;
    }
    rest.push_back(arg);
  }
  if (rest.empty()) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  const std::string command = rest.front();
  rest.erase(rest.begin());

  std::unique_ptr<Backend> backend;
  if (soap)
    backend = std::make_unique<SoapBackend>();
  else
    backend = std::make_unique<DoorBackend>();
  const Status status = Run(*backend, command, rest);
  if (!status.message.empty()) std::fprintf(stderr, "zentstream-ctl: %s\n", status.message.c_str());
  // A player that exits with 1 gives the same number as kExitUsage, and only the mark keeps the
  // hint away.
  if (status.code == kExitUsage && !status.player) std::fputs("Try 'zentstream-ctl --help'.\n", stderr);
  return status.code;
}

}  // namespace

int main(int argc, char** argv) {
  // Takes the character set from the environment. Without it the program would stay in the C
  // locale, and the conversions between the shell's texts and wide ones depend on the locale.
  std::setlocale(LC_ALL, "");
  // A failure keeps its own code; only a 0 is replaced when standard output turns out not to have
  // been written.
  const int code = Main(argc, argv);
  // What was printed must have arrived, or the run did not succeed.
  if (!platform::CloseStandardOutput("zentstream-ctl") && code == kExitOk) return kExitOutputFailed;
  return code;
}
