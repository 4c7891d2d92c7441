#include "ctl/SoapBackend.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/CodePage.h"
#include "platform/SharedMemory.h"
#include "platform/SocketOwner.h"
#include "platform/System.h"
#include "soap/PortBlock.h"
#include "soapZentStreamProxy.h"

// The runtime library looks the namespace table up by this global name.
#include "ZentStream.nsmap"

namespace ctl {
namespace {

// Texts travel as UTF-8; the shell speaks the locale's character set.
std::string ToWire(const std::string& text) { return platform::WideToUtf8(platform::AnsiToWide(text)); }
std::string FromWire(const std::string& text) { return platform::WideToAnsi(platform::Utf8ToWide(text)); }
std::string FromWire(const char* text) { return text ? FromWire(std::string(text)) : std::string(); }

/// A text on its way to the service, in UTF-8; null when absent. The proxy
/// takes non-const pointers, into this object.
class WireText {
 public:
  explicit WireText(const std::string& text) : text_(ToWire(text)) {}
  explicit WireText(const std::optional<std::string>& text) {
    if (text) text_ = ToWire(*text);
  }
  WireText(const WireText&) = delete;
  WireText& operator=(const WireText&) = delete;
  WireText(WireText&&) = default;
  char* get() { return text_ ? text_->data() : nullptr; }

 private:
  std::optional<std::string> text_;
};

/// A property list on its way to the service, as the SOAP array.
class WireProperties {
 public:
  explicit WireProperties(const std::vector<std::pair<std::string, std::string>>& props) {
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
    password_ = password ? password : "";
    std::string path;
    const auto bytes = platform::ReadSharedMemory(PortBlock::kName, PortBlock::kSize, &path, &owner_);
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
    // Every connection the proxy makes is checked before it carries a byte.
    connect_ = proxy_.fopen;
    proxy_.fopen = &CheckedConnect;
    proxy_.user = this;
    return {};
  }

  Status Start(const StartArgs& args, uint32_t* id) override {
    WireText movie(args.movieUrl), nat(args.nat), cgi(args.cgi), action(args.action), stun(args.stun);
    WireProperties props(args.props);
    stream_info info;
    info.strNat = nat.get();
    info.strCGI = cgi.get();
    info.strAction = action.get();
    info.strStun = stun.get();
    info.strMovieURL = movie.get();
    info.ulPortRange = static_cast<int32_t>(args.portRange);
    info.propList = props.get();
    ns__startStreamResponse response;
    Status status = Call(response, [&](const char* at, char* pwd) {
      return proxy_.startStream(at, nullptr, pwd, &info, response);
    });
    if (!status.ok()) return status;
    if (response.result != kResultOk) return Fail(kExitCallFailed, "the service could not start the stream");
    *id = static_cast<uint32_t>(response.nStreamID);
    return {};
  }

  Status Url(uint32_t id, std::optional<std::string>* url) override {
    ns__getStreamURLResponse response;
    Status status = Call(response, [&](const char* at, char* pwd) {
      return proxy_.getStreamURL(at, nullptr, pwd, Id(id), response);
    });
    if (status.ok() && response.result == kResultOk && response.szStreamUrl) *url = FromWire(response.szStreamUrl);
    return status;
  }

  Status States(uint32_t id, std::vector<StateItem>* items) override {
    ns__getStreamStateResponse response;
    Status status = Call(response, [&](const char* at, char* pwd) {
      return proxy_.getStreamState(at, nullptr, pwd, Id(id), response);
    });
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

  static int Id(uint32_t id) { return static_cast<int32_t>(id); }

  // The runtime's connect, then the check that the socket which took the
  // connection belongs to the owner of the port block (root or us). A port
  // block outlives a killed service, and anybody may listen on the port it
  // names after that: such a listener gets neither the password nor
  // anything else.
  static SOAP_SOCKET CheckedConnect(struct soap* soap, const char* endpoint, const char* host, int port) {
    auto* self = static_cast<SoapBackend*>(soap->user);
    const SOAP_SOCKET socket = self->connect_(soap, endpoint, host, port);
    if (!soap_valid_socket(socket)) return socket;
    const std::optional<uint32_t> owner = platform::PeerSocketOwner(socket);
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
    soap->error = SOAP_TCP_ERROR;
    return SOAP_INVALID_SOCKET;
  }

  // One operation through the proxy: `invoke` sends it to the endpoint with
  // the password and reads `response`. A fault, a wrong password and a dead
  // service come back as failures. What the answer holds lives until the
  // next call.
  template <class Response, class Invoke>
  Status Call(Response& response, Invoke invoke) {
    proxy_.destroy();
    proxy_.connect_timeout = proxy_.send_timeout = proxy_.recv_timeout = 30;
    proxy_.socket_flags = MSG_NOSIGNAL;
    const std::string endpoint = "http://127.0.0.1:" + std::to_string(port_) + "/";
    WireText password(password_);
    refused_.clear();
    const int error = invoke(endpoint.c_str(), password.get());
    if (!refused_.empty()) return Fail(kExitRefused, refused_);
    if (error != SOAP_OK) return Failed(error, std::is_same_v<Response, ns__TestConnectResponse>);
    if constexpr (!std::is_same_v<Response, ns__TestConnectResponse>) {
      if (response.result == kResultBadPassword) return Fail(kExitRefused, "wrong password (ZENTSTREAM_PASSWORD)");
    }
    return {};
  }

  Status Failed(int error, bool testConnect) {
    const std::string port = std::to_string(port_);
    switch (error) {
      case SOAP_TCP_ERROR:
        return Fail(kExitNoService, "no service on port " + port + ": " +
                                        (proxy_.errnum ? std::strerror(proxy_.errnum) : "cannot connect"));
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
    soap_set_fault(&proxy_);
    const char* text = proxy_.soap_fault_string();
    return Fail(kExitCallFailed, std::string("the SOAP call failed: ") + (text ? text : std::to_string(error).c_str()));
  }

  ZentStreamProxy proxy_{SOAP_C_UTFSTRING, SOAP_C_UTFSTRING | SOAP_XML_TREE};
  std::string password_;
  uint16_t port_ = 0;
  uint32_t owner_ = 0;  // of the port block
  SOAP_SOCKET (*connect_)(struct soap*, const char*, const char*, int) = nullptr;
  std::string refused_;  // why the last connection was refused; empty when it was not
};

}  // namespace

std::unique_ptr<Backend> MakeSoapBackend() { return std::make_unique<SoapBackend>(); }

}  // namespace ctl
