// One HTTP transfer with libcurl, stoppable and with a stall limit.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace httpengine {

/// How long a transfer may take to connect, and to go without a byte.
struct Timeouts {
  std::chrono::milliseconds connect{10000};
  std::chrono::milliseconds stall{15000};
};

/// The longest timeout taken: the clock's arithmetic in nanoseconds holds it.
constexpr uint64_t kMaxTimeoutMs = 24ull * 3600 * 1000;

/// The defaults, from $ZENT_HTTP_CONNECT_TIMEOUT_MS and
/// $ZENT_HTTP_STALL_TIMEOUT_MS when set.
Timeouts DefaultTimeouts();

struct TransferResult {
  bool ok = false;       // a 2xx answer read to its end
  bool stopped = false;  // ended by the caller: no error to report
  bool retryable = false;  // refused, a 5xx or a body cut short: worth another try
  std::string error;     // what a player is told otherwise
};

/// Runs one transfer on the calling thread, http or https only. Redirects
/// are followed (a few at most); an HTTP error status fails the transfer. The
/// stop flag is looked at every few milliseconds, so a stop never waits for
/// the network. Not shared between threads.
class CTransfer {
 public:
  /// Called with each piece of the body, and the handle for the answer's
  /// figures; false ends the transfer as stopped.
  using DataFn = std::function<bool(CURL* easy, const char* data, size_t size)>;

  /// Called each time curl has taken what the network had for the moment,
  /// before the transfer waits for more (and every few milliseconds while
  /// it waits); false ends the transfer as stopped.
  using IdleFn = std::function<bool()>;

  CTransfer(std::string url, Timeouts timeouts) : url_(std::move(url)), timeouts_(timeouts) {}
  void SetPost(std::string body) { post_ = std::move(body); }
  void SetIdle(IdleFn idle) { idle_ = std::move(idle); }
  /// Asks for the body from `offset` on ("Range: bytes=offset-"); a server
  /// may still answer it whole (200).
  void SetResumeFrom(uint64_t offset) { resumeFrom_ = offset; }
  TransferResult Run(const DataFn& onData, const std::atomic<bool>* stop);

 private:
  static size_t OnWrite(char* data, size_t size, size_t count, void* self);

  const std::string url_;
  const Timeouts timeouts_;
  std::optional<std::string> post_;
  IdleFn idle_;
  uint64_t resumeFrom_ = 0;
  const DataFn* onData_ = nullptr;
  CURL* easy_ = nullptr;
  bool refused_ = false;  // onData_ said stop
  bool outOfMemory_ = false;  // onData_ could not get memory
  std::chrono::steady_clock::time_point lastData_;
};

/// Fetches (or posts to) `url` into a string of at most `limit` bytes.
TransferResult FetchText(const std::string& url, const std::string* post, size_t limit, std::string* body);

}  // namespace httpengine
