// The ways zentstream-ctl reaches a running service, as the commands see
// them, and the outcome of each step. One backend per run, used from the
// main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Com.h"

namespace ctl {

enum ExitCode : int {
  kExitOk = 0,
  kExitUsage = 1,
  kExitNoService = 2,
  kExitRefused = 3,
  kExitCallFailed = 4,
  kExitCannotWork = 5,
  kExitOutputFailed = 6,
};

struct Status {
  int code = kExitOk;
  std::string message;
  bool player = false;  // `code` is a player's exit status, not ours
  bool ok() const { return code == kExitOk; }
};

inline Status Fail(int code, std::string message) { return Status{code, std::move(message)}; }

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

// The messages both backends give for the same refusals.
Status PlayStateRefused(uint32_t state);
Status UrlRefused(const std::string& url);
std::string Hex(HRESULT hr);

}  // namespace ctl
