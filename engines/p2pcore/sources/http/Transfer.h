// One HTTP transfer with libcurl, stoppable and with a stall limit.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace platform {
struct CurlApi;  // platform/Curl.h
}  // namespace platform

namespace p2pcore {

using platform::CurlApi;

/// How long a transfer may take to connect, and to go without a byte.
struct Timeouts {
  std::chrono::milliseconds connect{10000};
  std::chrono::milliseconds stall{15000};
};

/// What curl reads from the network at most at a time.
constexpr size_t kReceiveBuffer = 256 * 1024;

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

/// What every transfer of the engine asks of curl (CTransfer here, a
/// stream's source on the shared loops in LoopTransfer.h): http or https
/// only, a few redirects at most, an HTTP error status fails the transfer.
struct TransferRequest {
  TransferRequest(std::string u, Timeouts t) : url(std::move(u)), timeouts(t) {}
  std::string url;
  Timeouts timeouts;
  std::optional<std::string> post;  // the body to post; curl reads it from here
  uint64_t resumeFrom = 0;  // "Range: bytes=resumeFrom-"; a server may still answer whole (200)
  uint64_t rangeLast = UINT64_MAX;  // the range's last byte; UINT64_MAX: to the end
  // A ranged request's If-Range: the validator of the bytes already kept,
  // so a file changed since answers whole (200) rather than a part of the
  // new one.
  std::string ifRange;
  // A web page's stream: every connection must go to a public address
  // (NetReach.h), and no proxy stands between, which would hide where.
  bool publicOnly = false;
};

/// What PrepareTransfer's address checks leave for TransferOutcome; owned
/// by the transfer, used on its thread.
struct ReachCheck {
  bool refused = false;  // a connection to a local or private address was refused
};

/// Sets `easy` up for `request`, its body going to `write` with `self`;
/// `detail` (CURL_ERROR_SIZE bytes) takes curl's words on a failure. The
/// request and `reach` must outlive the transfer, and so must `*headers`,
/// which takes the request's own headers (the caller frees it with
/// curl's slist_free_all). False when a restricted request cannot have its
/// connections checked, or its headers cannot be had (the transfer must not
/// run).
bool PrepareTransfer(const CurlApi& curl, CURL* easy, const TransferRequest& request, char* detail,
                     curl_write_callback write, void* self, ReachCheck* reach, curl_slist** headers);

/// What a transfer that ended with `code` (not stopped, not stalled) tells
/// its caller: a player's error text, and whether another try may help.
TransferResult TransferOutcome(const CurlApi& curl, CURL* easy, CURLcode code, const std::string& url,
                               const char* detail, const ReachCheck& reach);

/// What a player is told when PrepareTransfer could not set the checks up.
std::string UncheckedError(const std::string& url);

/// Whether the host of `url` reaches only public addresses (HostIsPublic);
/// false for a text curl does not take as a URL.
bool UrlHostIsPublic(const CurlApi& curl, const std::string& url);

/// What a player is told of a transfer that stalled.
std::string StallError(const TransferRequest& request);

/// Whether a transfer that has had no byte for `quiet` has stalled: past the
/// connect and stall limits together, or past the stall limit once curl is
/// connected (asked only then; `connected` remembers it).
bool TransferStalled(const CurlApi& curl, CURL* easy, const Timeouts& timeouts,
                     std::chrono::steady_clock::duration quiet, bool* connected);

/// Runs one transfer on the calling thread. The stop flag is looked at every
/// few milliseconds, so a stop never waits for the network. Not shared
/// between threads.
class CTransfer {
 public:
  /// Called with each piece of the body, and the handle for the answer's
  /// figures; false ends the transfer as stopped.
  using DataFn = std::function<bool(CURL* easy, const char* data, size_t size)>;

  explicit CTransfer(TransferRequest request) : request_(std::move(request)) {}
  TransferResult Run(const DataFn& onData, const std::atomic<bool>* stop);

 private:
  static size_t OnWrite(char* data, size_t size, size_t count, void* self);

  const TransferRequest request_;
  const DataFn* onData_ = nullptr;
  CURL* easy_ = nullptr;
  bool refused_ = false;  // onData_ said stop
  bool outOfMemory_ = false;  // onData_ could not get memory
  ReachCheck reach_;
  std::chrono::steady_clock::time_point lastData_;
};

/// Fetches (or posts to) `url` into a string of at most `limit` bytes.
TransferResult FetchText(const std::string& url, const std::string* post, size_t limit, std::string* body);

}  // namespace p2pcore
