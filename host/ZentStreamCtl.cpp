// zentstream-ctl: drives the streams of a running service from a shell,
// through the object door (the default) or the local SOAP service.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <clocale>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/ZentStreamMarshal.h"
#include "platform/ClassObjects.h"
#include "platform/CodePage.h"
#include "platform/Door.h"
#include "platform/SharedMemory.h"
#include "platform/System.h"
#include "resources/ZentStreamLib.h"
#include "soap/PortBlock.h"
#include "stream/BlockBuffer.h"
#include "stream/Pack.h"

namespace {

enum ExitCode : int {
  kExitOk = 0,
  kExitUsage = 1,
  kExitNoService = 2,
  kExitRefused = 3,
  kExitCallFailed = 4,
  kExitCannotWork = 5,
};

const char kUsage[] =
    "Usage: zentstream-ctl [--soap] COMMAND [ARGS]\n"
    "\n"
    "Commands:\n"
    "  start MOVIE_URL [--nat X] [--cgi X] [--action X] [--stun X]\n"
    "        [--ports LOW-HIGH] [--prop NAME=VALUE]...\n"
    "                 start a stream and print its id\n"
    "  url ID         print the stream's local URL\n"
    "  state ID       print the stream's queued states, one \"code text\" a line\n"
    "  watch ID       follow states and network figures every second until\n"
    "                 Ctrl-C or the service goes away, then stop the stream\n"
    "  net ID         print the stream's network figures\n"
    "  stop ID        stop the stream\n"
    "  test           tell whether the service's engine works\n"
    "\n"
    "Options:\n"
    "  --soap         talk to the SOAP service on 127.0.0.1 at the published\n"
    "                 port, with the password from ZENTSTREAM_PASSWORD\n"
    "  -h, --help     show this text\n"
    "  --version      show the version\n"
    "\n"
    "Through the door every run has a stream object of its own, and its\n"
    "streams end with the run: there `start` keeps watching the new stream\n"
    "until Ctrl-C. The ID commands reach streams started by others only with\n"
    "--soap, where the service shares one object among its clients.\n"
    "\n"
    "Exit status: 0 done, 1 usage error, 2 no service running (or it went\n"
    "away), 3 refused (another user's service, or a wrong password),\n"
    "4 the call failed, 5 (test) the engine does not work.\n";

/// The outcome of one step: an exit code and, unless all went well, why.
struct Status {
  int code = kExitOk;
  std::string message;
  bool ok() const { return code == kExitOk; }
};

Status Fail(int code, std::string message) { return Status{code, std::move(message)}; }

struct StartArgs {
  std::string movieUrl;
  std::optional<std::string> nat, cgi, action, stun;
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
  double vodPercent = 0;
};

/// One way of reaching the service.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual Status Connect() = 0;
  virtual Status Start(const StartArgs& args, uint32_t* id) = 0;
  virtual Status Url(uint32_t id, std::string* url) = 0;
  virtual Status States(uint32_t id, std::vector<StateItem>* items) = 0;
  virtual Status Net(uint32_t id, NetInfo* info) = 0;
  virtual Status Stop(uint32_t id) = 0;
  virtual Status CanWork(bool* works) = 0;
  // Whether streams outlive this run (they do with a shared object).
  virtual bool StreamsOutliveUs() const = 0;
};

std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

// --- Door ---------------------------------------------------------------------------

class DoorBackend final : public Backend {
 public:
  ~DoorBackend() override {
    if (svr_) svr_->Release();
  }

  Status Connect() override {
    InstallDoor();
    RegisterZentStreamMarshal();
    const HRESULT hr = CoCreateInstance(CLSID_ZentStreamSvr, nullptr, CLSCTX_LOCAL_SERVER, IID_IZentStreamSvr,
                                        reinterpret_cast<void**>(&svr_));
    if (SUCCEEDED(hr)) return {};
    const std::string where = DoorSocketPath(CLSID_ZentStreamSvr);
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
    CComBSTR nat, cgi, action, stun;
    if (args.nat) nat.Reset(SysAllocString(platform::AnsiToWide(*args.nat)));
    if (args.cgi) cgi.Reset(SysAllocString(platform::AnsiToWide(*args.cgi)));
    if (args.action) action.Reset(SysAllocString(platform::AnsiToWide(*args.action)));
    if (args.stun) stun.Reset(SysAllocString(platform::AnsiToWide(*args.stun)));
    CComBSTR movie(platform::AnsiToWide(args.movieUrl));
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

  Status Url(uint32_t id, std::string* url) override {
    BSTR text = nullptr;
    const HRESULT hr = svr_->GetStreamURL(id, &text);
    if (FAILED(hr)) return Failed("GetStreamURL", hr);
    if (!text) return Fail(kExitCallFailed, "stream " + std::to_string(id) + " has no URL" + Hint());
    *url = platform::WideToAnsi(text);
    SysFreeString(text);
    return {};
  }

  Status States(uint32_t id, std::vector<StateItem>* items) override {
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

  Status CanWork(bool* works) override {
    VARIANT_BOOL canWork = VARIANT_FALSE;
    const HRESULT hr = svr_->CanWork(&canWork);
    if (FAILED(hr)) return Failed("CanWork", hr);
    *works = canWork != VARIANT_FALSE;
    return {};
  }

  bool StreamsOutliveUs() const override { return false; }

 private:
  static Status Failed(const char* call, HRESULT hr) {
    if (hr == RPC_E_DISCONNECTED) return Fail(kExitNoService, "lost the connection to the service");
    return Fail(kExitCallFailed, std::string(call) + " failed: " + Hex(hr));
  }
  static std::string Hint() { return " (through the door only streams started by this run are known)"; }

  IZentStreamSvr* svr_ = nullptr;
};

// --- SOAP ----------------------------------------------------------------------------

std::string XmlEscape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

void AppendUtf8(std::string* out, unsigned long cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x110000) {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string XmlUnescape(const std::string& text) {
  static const std::pair<const char*, char> kNamed[] = {
      {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const size_t end = text[i] == '&' ? text.find(';', i) : std::string::npos;
    if (end == std::string::npos) {
      out += text[i];
      continue;
    }
    const std::string name = text.substr(i + 1, end - i - 1);
    bool known = false;
    if (name.size() > 1 && name[0] == '#') {
      const bool hex = name[1] == 'x' || name[1] == 'X';
      char* stop = nullptr;
      const unsigned long cp = std::strtoul(name.c_str() + (hex ? 2 : 1), &stop, hex ? 16 : 10);
      if (stop && *stop == '\0') {
        AppendUtf8(&out, cp);
        known = true;
      }
    } else {
      for (const auto& [entity, c] : kNamed) {
        if (name == entity) {
          out += c;
          known = true;
        }
      }
    }
    if (known)
      i = end;
    else
      out += text[i];
  }
  return out;
}

/// One element found in a response: where it starts and ends, its text.
struct Element {
  size_t begin = std::string::npos;  // at '<'
  size_t end = std::string::npos;    // past the closing tag
  std::string inner;                 // raw content
};

// The first element named `name` (any namespace prefix) at or after `from`.
// Enough for the flat answers of this service; no DTDs, no CDATA.
std::optional<Element> FindElement(const std::string& xml, const std::string& name, size_t from = 0) {
  for (size_t at = xml.find('<', from); at != std::string::npos; at = xml.find('<', at + 1)) {
    size_t nameEnd = at + 1;
    while (nameEnd < xml.size() && !std::strchr(" \t\r\n/>", xml[nameEnd])) ++nameEnd;
    std::string tag = xml.substr(at + 1, nameEnd - at - 1);
    if (tag.empty() || tag[0] == '/' || tag[0] == '?' || tag[0] == '!') continue;
    const size_t colon = tag.find(':');
    if ((colon == std::string::npos ? tag : tag.substr(colon + 1)) != name) continue;
    const size_t close = xml.find('>', nameEnd);
    if (close == std::string::npos) return std::nullopt;
    Element element;
    element.begin = at;
    if (xml[close - 1] == '/') {
      element.end = close + 1;
      return element;
    }
    const std::string closing = "</" + tag + ">";
    const size_t last = xml.find(closing, close + 1);
    if (last == std::string::npos) return std::nullopt;
    element.inner = xml.substr(close + 1, last - close - 1);
    element.end = last + closing.size();
    return element;
  }
  return std::nullopt;
}

std::optional<std::string> FieldText(const std::string& xml, const std::string& name) {
  const auto element = FindElement(xml, name);
  if (!element) return std::nullopt;
  return XmlUnescape(element->inner);
}

// Texts travel as UTF-8; the shell speaks the locale's character set.
std::string ToWire(const std::string& text) { return platform::WideToUtf8(platform::AnsiToWide(text)); }
std::string FromWire(const std::string& text) { return platform::WideToAnsi(platform::Utf8ToWide(text)); }

class SoapBackend final : public Backend {
 public:
  Status Connect() override {
    const char* password = std::getenv("ZENTSTREAM_PASSWORD");
    password_ = password ? password : "";
    std::string path;
    const auto bytes = platform::ReadSharedMemory(PortBlock::kName, PortBlock::kSize, &path);
    if (!bytes && platform::GetLastError() == EPERM)
      return Fail(kExitNoService, "the port block at " + path + " is not the service's; not read");
    if (!bytes) return Fail(kExitNoService, "no service running (no port block at " + path + ")");
    const std::string block = bytes->substr(0, bytes->find('\0'));
    const char kPrefix[] = "ListenPort:";
    if (block.compare(0, sizeof kPrefix - 1, kPrefix) != 0)
      return Fail(kExitNoService, "no service running (no port published in " + path + ")");
    char* stop = nullptr;
    const long port = std::strtol(block.c_str() + sizeof kPrefix - 1, &stop, 10);
    if (port <= 0 || port > 65535 || *stop != '\0')
      return Fail(kExitNoService, "the port block at " + path + " holds no port");
    port_ = static_cast<uint16_t>(port);
    return {};
  }

  Status Start(const StartArgs& args, uint32_t* id) override {
    std::string info = "<ulPortRange>" + std::to_string(static_cast<int32_t>(args.portRange)) + "</ulPortRange>";
    info += Text("strMovieURL", args.movieUrl);
    if (args.nat) info += Text("strNat", *args.nat);
    if (args.cgi) info += Text("strCGI", *args.cgi);
    if (args.action) info += Text("strAction", *args.action);
    if (args.stun) info += Text("strStun", *args.stun);
    if (!args.props.empty()) {
      info += "<propList SOAP-ENC:arrayType=\"ns:channel-property[" + std::to_string(args.props.size()) + "]\">";
      for (const auto& [name, value] : args.props)
        info += "<item>" + Text("szPropName", name) + Text("szPropValue", value) + "</item>";
      info += "</propList>";
    }
    std::string body;
    Status status = Call("startStream", "<pStreamInfo>" + info + "</pStreamInfo>", &body);
    if (!status.ok()) return status;
    if (Result(body) == -15) return Fail(kExitCallFailed, "the service could not start the stream");
    const auto streamId = FieldText(body, "nStreamID");
    if (!streamId) return Fail(kExitCallFailed, "no stream id in the answer");
    *id = static_cast<uint32_t>(std::strtoll(streamId->c_str(), nullptr, 10));
    return {};
  }

  Status Url(uint32_t id, std::string* url) override {
    std::string body;
    Status status = Call("getStreamURL", Id(id), &body);
    if (!status.ok()) return status;
    const auto text = FieldText(body, "szStreamUrl");
    if (Result(body) == -17 || !text) return Fail(kExitCallFailed, "stream " + std::to_string(id) + " has no URL");
    *url = FromWire(*text);
    return {};
  }

  Status States(uint32_t id, std::vector<StateItem>* items) override {
    std::string body;
    Status status = Call("getStreamState", Id(id), &body);
    if (!status.ok()) return status;
    const auto ssl = FindElement(body, "ssl");
    if (!ssl) return {};
    for (size_t at = 0;;) {
      const auto item = FindElement(ssl->inner, "item", at);
      if (!item) break;
      at = item->end;
      const auto code = FieldText(item->inner, "ulStateID");
      const auto text = FieldText(item->inner, "szStateDesc");
      items->push_back(StateItem{static_cast<uint32_t>(std::strtoll(code ? code->c_str() : "0", nullptr, 10)),
                                 FromWire(text.value_or(""))});
    }
    return {};
  }

  Status Net(uint32_t id, NetInfo* info) override {
    std::string body;
    Status status = Call("getStreamNetInfo", Id(id), &body);
    if (!status.ok()) return status;
    if (Result(body) == -2) return Fail(kExitCallFailed, "the service has no figures for the stream");
    auto number = [&](const char* name) { return FieldText(body, name).value_or("0"); };
    // The service sends 32-bit figures as signed numbers.
    auto u32 = [&](const char* name) { return static_cast<uint32_t>(std::strtoll(number(name).c_str(), nullptr, 10)); };
    auto u64 = [&](const char* name) { return std::strtoull(number(name).c_str(), nullptr, 10); };
    auto f64 = [&](const char* name) { return std::strtod(number(name).c_str(), nullptr); };
    info->peers = u32("ulConnectNums");
    info->down = u32("ulDownSpeed");
    info->up = u32("ulUpSpeed");
    info->totalDown = u64("ulTotalDown");
    info->totalUp = u64("ulTotalUp");
    info->netState = f64("dbNetState");
    info->vodDownloaded = u64("ulVodDownloaded");
    info->vodPercent = f64("dbVodDownPercent");
    // The answer does not say whether the stream is live (its VOD figures
    // stay 0 then).
    return {};
  }

  Status Stop(uint32_t id) override {
    std::string body;
    Status status = Call("stopStream", Id(id), &body);
    if (!status.ok()) return status;
    if (FieldText(body, "bStop").value_or("") != "true") return Fail(kExitCallFailed, "the stream did not stop");
    return {};
  }

  Status CanWork(bool* works) override {
    std::string body;
    Status status = Call("TestConnect", "", &body, "password");
    if (!status.ok()) return status;
    *works = Result(body) == 1;
    return {};
  }

  bool StreamsOutliveUs() const override { return true; }

 private:
  static std::string Text(const char* name, const std::string& value) {
    return std::string("<") + name + ">" + XmlEscape(ToWire(value)) + "</" + name + ">";
  }
  static std::string Id(uint32_t id) { return "<nStreamID>" + std::to_string(static_cast<int32_t>(id)) + "</nStreamID>"; }
  static long Result(const std::string& body) {
    const auto text = FieldText(body, "result");
    return text ? std::strtol(text->c_str(), nullptr, 10) : LONG_MIN;
  }

  // Posts one operation; the body of the answer in `body`. A fault, a wrong
  // password and a dead service come back as failures.
  Status Call(const std::string& op, const std::string& children, std::string* body,
              const char* passwordName = "pwd") {
    const std::string envelope =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
        "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\" "
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
        "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:ns=\"urn:ZentStream\">"
        "<SOAP-ENV:Body><ns:" + op + ">" + Text(passwordName, password_) + children + "</ns:" + op +
        "></SOAP-ENV:Body></SOAP-ENV:Envelope>";
    const std::string host = "127.0.0.1:" + std::to_string(port_);
    const std::string request = "POST / HTTP/1.1\r\nHost: " + host +
                                "\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
                                std::to_string(envelope.size()) + "\r\nConnection: close\r\n\r\n" + envelope;
    int status = 0;
    Status sent = Post(request, &status, body);
    if (!sent.ok()) return sent;
    if (const auto fault = FieldText(*body, "faultstring")) {
      if (op == "TestConnect" && status == 500) return Fail(kExitRefused, "wrong password (ZENTSTREAM_PASSWORD)");
      return Fail(kExitCallFailed, "the service answered with a fault: " + FromWire(*fault));
    }
    if (status != 200) return Fail(kExitCallFailed, "the service answered HTTP " + std::to_string(status));
    if (Result(*body) == -1) return Fail(kExitRefused, "wrong password (ZENTSTREAM_PASSWORD)");
    return {};
  }

  Status Post(const std::string& request, int* status, std::string* body) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(kExitCallFailed, std::string("socket: ") + std::strerror(errno));
    const timeval timeout{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      const int error = errno;
      ::close(fd);
      return Fail(kExitNoService, "no service on port " + std::to_string(port_) + ": " + std::strerror(error));
    }
    std::string answer;
    bool sent = true;
    for (size_t done = 0; done < request.size();) {
      const ssize_t n = ::send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        sent = false;
        break;
      }
      done += static_cast<size_t>(n);
    }
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      answer.append(buffer, static_cast<size_t>(n));
      if (HasWholeAnswer(answer)) break;
    }
    ::close(fd);
    const size_t headEnd = answer.find("\r\n\r\n");
    if (!sent || headEnd == std::string::npos || answer.compare(0, 5, "HTTP/") != 0)
      return Fail(kExitNoService, "the service on port " + std::to_string(port_) + " gave no answer");
    *status = std::atoi(answer.c_str() + answer.find(' ') + 1);
    *body = answer.substr(headEnd + 4);
    return {};
  }

  // With a length we need not wait for the server to close.
  static bool HasWholeAnswer(const std::string& answer) {
    const size_t headEnd = answer.find("\r\n\r\n");
    if (headEnd == std::string::npos) return false;
    std::string head = answer.substr(0, headEnd);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t at = head.find("\r\ncontent-length:");
    if (at == std::string::npos) return false;
    const size_t length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
    return answer.size() >= headEnd + 4 + length;
  }

  std::string password_;
  uint16_t port_ = 0;
};

// --- Commands ------------------------------------------------------------------------

volatile std::sig_atomic_t g_interrupted = 0;

void OnSignal(int) { g_interrupted = 1; }

void CatchInterrupts() {
  struct sigaction action {};
  action.sa_handler = &OnSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a blocking call should come back so we can stop.
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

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
    std::fflush(stdout);
    for (int i = 0; i < 10 && !g_interrupted; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (terminal) std::printf("\n");
  if (status.code == kExitNoService) return status;
  const Status stopped = backend.Stop(id);
  return status.ok() ? stopped : status;
}

bool ParseId(const std::string& text, uint32_t* id) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  if (value > UINT32_MAX) return false;
  *id = static_cast<uint32_t>(value);
  return true;
}

bool ParsePorts(const std::string& text, uint32_t* range) {
  const size_t dash = text.find('-');
  uint32_t low = 0, high = 0;
  if (!ParseId(text.substr(0, dash), &low)) return false;
  if (dash == std::string::npos)
    high = low;
  else if (!ParseId(text.substr(dash + 1), &high))
    return false;
  if (low > 65535 || high > 65535 || low > high) return false;
  *range = low | (high << 16);
  return true;
}

// Options of start, as "--name value" or "--name=value".
Status ParseStart(const std::vector<std::string>& args, StartArgs* start) {
  bool haveUrl = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (arg.compare(0, 2, "--") != 0) {
      if (haveUrl) return Fail(kExitUsage, "start takes one MOVIE_URL");
      start->movieUrl = arg;
      haveUrl = true;
      continue;
    }
    std::string value;
    const size_t eq = arg.find('=');
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    } else if (i + 1 < args.size()) {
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
      const size_t at = value.find('=');
      if (at == std::string::npos || at == 0) return Fail(kExitUsage, "--prop wants NAME=VALUE");
      start->props.emplace_back(value.substr(0, at), value.substr(at + 1));
    } else {
      return Fail(kExitUsage, "unknown option " + arg);
    }
  }
  if (!haveUrl) return Fail(kExitUsage, "start needs a MOVIE_URL");
  return {};
}

Status Run(Backend& backend, const std::string& command, const std::vector<std::string>& args) {
  StartArgs start;
  uint32_t id = 0;
  if (command == "start") {
    Status parsed = ParseStart(args, &start);
    if (!parsed.ok()) return parsed;
  } else if (command == "url" || command == "state" || command == "watch" || command == "net" ||
             command == "stop") {
    if (args.size() != 1 || !ParseId(args[0], &id)) return Fail(kExitUsage, command + " needs one stream ID");
  } else if (command == "test") {
    if (!args.empty()) return Fail(kExitUsage, "test takes no arguments");
  } else {
    return Fail(kExitUsage, "unknown command " + command);
  }

  Status status = backend.Connect();
  if (!status.ok()) return status;

  if (command == "start") {
    status = backend.Start(start, &id);
    if (!status.ok()) return status;
    std::printf("%u\n", id);
    std::fflush(stdout);
    return backend.StreamsOutliveUs() ? status : Watch(backend, id);
  }
  if (command == "url") {
    std::string url;
    status = backend.Url(id, &url);
    if (status.ok()) std::printf("%s\n", url.c_str());
    return status;
  }
  if (command == "state") {
    std::vector<StateItem> items;
    status = backend.States(id, &items);
    for (const StateItem& item : items) std::printf("%u %s\n", item.code, item.text.c_str());
    return status;
  }
  if (command == "watch") return Watch(backend, id);
  if (command == "net") {
    NetInfo info;
    status = backend.Net(id, &info);
    if (status.ok()) std::printf("%s\n", Figures(info).c_str());
    return status;
  }
  if (command == "stop") return backend.Stop(id);
  bool works = false;
  status = backend.CanWork(&works);
  if (!status.ok()) return status;
  std::printf("engine %s\n", works ? "works" : "does not work");
  return works ? status : Status{kExitCannotWork, std::string()};
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  bool soap = false;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return kExitOk;
    }
    if (arg == "--version") {
      std::fputs("zentstream-ctl " ZENT_VERSION "\n", stdout);
      return kExitOk;
    }
    if (arg == "--soap" && rest.empty()) {
      soap = true;
      continue;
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
  if (status.code == kExitUsage) std::fputs("Try 'zentstream-ctl --help'.\n", stderr);
  return status.code;
}
