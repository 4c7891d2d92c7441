#include "Transfer.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>

#include "NetReach.h"
#include "platform/Curl.h"

namespace p2pcore {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long kMaxRedirects = 8;
// How often the stop flag and the stall limit are looked at.
constexpr std::chrono::milliseconds kPollPeriod{20};

std::chrono::milliseconds FromEnvironment(const char* name, std::chrono::milliseconds fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  return *end == '\0' && value > 0 ? std::chrono::milliseconds(std::min<long long>(value, kMaxTimeoutMs)) : fallback;
}

// Every socket curl opens for a restricted transfer, for each address of a
// name, a redirect, a retry or a name that now resolves elsewhere: only to a
// public address.
curl_socket_t OpenPublicSocket(void* arg, curlsocktype, curl_sockaddr* address) {
  if (!IsPublicAddress(&address->addr, address->addrlen)) {
    static_cast<ReachCheck*>(arg)->refused = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// A connection taken from the pool was opened for another transfer, perhaps
// one that may reach local addresses: checked again before each request.
int CheckPeer(void* arg, char* primaryIp, char*, int, int) {
  bool literal = false;
  try {
    if (primaryIp && IsPublicAddressText(primaryIp, &literal) && literal) return CURL_PREREQFUNC_OK;
  } catch (...) {
    // Inside curl's C frames: a check that finds no memory fails its
    // transfer, as unchecked.
    return CURL_PREREQFUNC_ABORT;
  }
  static_cast<ReachCheck*>(arg)->refused = true;
  return CURL_PREREQFUNC_ABORT;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { platform::Curl()->easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { platform::Curl()->multi_cleanup(multi); }
};

}  // namespace

Timeouts DefaultTimeouts() {
  Timeouts t;
  t.connect = FromEnvironment("ZENT_HTTP_CONNECT_TIMEOUT_MS", t.connect);
  t.stall = FromEnvironment("ZENT_HTTP_STALL_TIMEOUT_MS", t.stall);
  return t;
}

bool PrepareTransfer(const CurlApi& curl, CURL* e, const TransferRequest& request, char* detail,
                     curl_write_callback write, void* self, ReachCheck* reach, curl_slist** headers) {
  curl.easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Local files are the media folders' business (MediaFile.h), never curl's.
  curl.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl.easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl.easy_setopt(e, CURLOPT_FAILONERROR, 1L);
  curl.easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeouts.connect.count()));
  curl.easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(kReceiveBuffer));
  curl.easy_setopt(e, CURLOPT_ERRORBUFFER, detail);
  curl.easy_setopt(e, CURLOPT_USERAGENT, "zentstream-http/1");
  curl.easy_setopt(e, CURLOPT_WRITEFUNCTION, write);
  curl.easy_setopt(e, CURLOPT_WRITEDATA, self);
  // curl copies the range; the post body it reads from the request.
  if (request.resumeFrom || request.rangeLast != UINT64_MAX) {
    const std::string last = request.rangeLast != UINT64_MAX ? std::to_string(request.rangeLast) : "";
    curl.easy_setopt(e, CURLOPT_RANGE, (std::to_string(request.resumeFrom) + "-" + last).c_str());
  }
  if (!request.ifRange.empty()) {
    curl_slist* list = curl.slist_append(*headers, ("If-Range: " + request.ifRange).c_str());
    if (!list) return false;
    *headers = list;
    curl.easy_setopt(e, CURLOPT_HTTPHEADER, list);
  }
  if (request.post) {
    curl.easy_setopt(e, CURLOPT_POSTFIELDS, request.post->data());
    curl.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.post->size()));
  }
  if (!request.publicOnly) return true;
  // A proxy (one named in the environment, too) would make the connection
  // for us, where no check of ours sees it: such a stream goes direct.
  return curl.easy_setopt(e, CURLOPT_PROXY, "") == CURLE_OK &&
         curl.easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &OpenPublicSocket) == CURLE_OK &&
         curl.easy_setopt(e, CURLOPT_OPENSOCKETDATA, static_cast<void*>(reach)) == CURLE_OK &&
         curl.easy_setopt(e, CURLOPT_PREREQFUNCTION, &CheckPeer) == CURLE_OK &&
         curl.easy_setopt(e, CURLOPT_PREREQDATA, static_cast<void*>(reach)) == CURLE_OK;
}

std::string UncheckedError(const std::string& url) {
  return "This HTTP client cannot check where " + url + " leads: a web page's stream may not use it";
}

bool UrlHostIsPublic(const CurlApi& curl, const std::string& url) {
  CURLU* parsed = curl.url();
  if (!parsed) return false;
  char* host = nullptr;
  bool ok = curl.url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  const CURLUcode got = ok ? curl.url_get(parsed, CURLUPART_HOST, &host, 0) : CURLUE_NO_HOST;
  if (ok && got == CURLUE_OK && host) {
    std::string name = host;
    // An IPv6 address comes in brackets (its zone, if any, apart).
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    ok = HostIsPublic(name);
  } else {
    // A URL without a host (file:) opens no connection.
    ok = ok && got == CURLUE_NO_HOST;
  }
  curl.free(host);
  curl.url_cleanup(parsed);
  return ok;
}

TransferResult TransferOutcome(const CurlApi& curl, CURL* easy, CURLcode code, const std::string& url,
                               const char* detail, const ReachCheck& reach) {
  TransferResult result;
  if (code == CURLE_OK) {
    result.ok = true;
    return result;
  }
  if (reach.refused) {
    // The same words whatever listens there: a page learns nothing of the
    // local ports, and no try goes after it.
    result.error = url + " " + kLocalAddressRefused;
    return result;
  }
  long status = 0;
  curl.easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  result.retryable = code == CURLE_COULDNT_CONNECT || code == CURLE_PARTIAL_FILE || code == CURLE_RECV_ERROR ||
                     code == CURLE_SEND_ERROR || code == CURLE_GOT_NOTHING ||
                     (code == CURLE_HTTP_RETURNED_ERROR && status >= 500);
  if (code == CURLE_HTTP_RETURNED_ERROR && status > 0) {
    result.error = "HTTP " + std::to_string(status) + " from " + url;
  } else {
    result.error = (detail[0] ? std::string(detail) : std::string(curl.easy_strerror(code))) + " (" + url + ")";
  }
  return result;
}

bool TransferStalled(const CurlApi& curl, CURL* easy, const Timeouts& timeouts, Clock::duration quiet,
                     bool* connected) {
  // The connect phase has its own limit; a stall counts from the last byte
  // (or from the start, for a server that never answers).
  if (quiet > timeouts.connect + timeouts.stall) return true;
  if (quiet <= timeouts.stall) return false;
  if (!*connected) {
    curl_off_t at = 0;
    curl.easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &at);
    *connected = at > 0;
  }
  return *connected;
}

size_t CTransfer::OnWrite(char* data, size_t size, size_t count, void* arg) {
  auto* self = static_cast<CTransfer*>(arg);
  const size_t bytes = size * count;
  self->lastData_ = Clock::now();
  bool taken = false;
  try {
    taken = (*self->onData_)(self->easy_, data, bytes);
  } catch (const std::bad_alloc&) {
    // Nothing may cross curl's C frames; the transfer fails instead.
    self->outOfMemory_ = true;
  }
  if (!taken) {
    self->refused_ = true;
    return 0;
  }
  return bytes;
}

TransferResult CTransfer::Run(const DataFn& onData, const std::atomic<bool>* stop) {
  TransferResult result;
  const std::string& url = request_.url;
  std::string why;
  const platform::CurlApi* curl = platform::Curl(&why);
  if (!curl) {
    result.error = "No HTTP client for " + url + ": " + why;
    return result;
  }
  std::unique_ptr<CURL, EasyDeleter> easy(curl->easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl->multi_init());
  if (!easy || !multi) {
    result.error = "Out of memory for " + url;
    return result;
  }
  onData_ = &onData;
  easy_ = easy.get();
  refused_ = false;
  outOfMemory_ = false;
  char detail[CURL_ERROR_SIZE] = {};
  CURL* e = easy.get();
  reach_ = {};
  curl_slist* headers = nullptr;
  const bool prepared = PrepareTransfer(*curl, e, request_, detail, &CTransfer::OnWrite, this, &reach_, &headers);
  // The list goes when the transfer is over, whichever way it ends.
  const std::unique_ptr<curl_slist, void (*)(curl_slist*)> ownHeaders(headers, curl->slist_free_all);
  if (!prepared) {
    result.error = UncheckedError(url);
    return result;
  }
  curl->multi_add_handle(multi.get(), e);

  lastData_ = Clock::now();
  bool stalled = false;
  bool connected = false;
  for (;;) {
    int running = 0;
    curl->multi_perform(multi.get(), &running);
    if (!running) break;
    if (stop && *stop) {
      result.stopped = true;
      break;
    }
    if (TransferStalled(*curl, e, request_.timeouts, Clock::now() - lastData_, &connected)) {
      stalled = true;
      break;
    }
    curl->multi_poll(multi.get(), nullptr, 0, static_cast<int>(kPollPeriod.count()), nullptr);
  }

  CURLcode code = CURLE_OK;
  int left = 0;
  while (CURLMsg* message = curl->multi_info_read(multi.get(), &left))
    if (message->msg == CURLMSG_DONE) code = message->data.result;
  curl->multi_remove_handle(multi.get(), e);
  easy_ = nullptr;

  if (outOfMemory_) {
    result.error = "Out of memory for " + url;
    return result;
  }
  if (result.stopped || refused_) {
    result.stopped = true;
    return result;
  }
  if (stalled) {
    result.error = StallError(request_);
    return result;
  }
  return TransferOutcome(*curl, e, code, url, detail, reach_);
}

std::string StallError(const TransferRequest& request) {
  return "No data from " + request.url + " for " + std::to_string(request.timeouts.stall.count()) + " ms";
}

TransferResult FetchText(const std::string& url, const std::string* post, size_t limit, std::string* body) {
  body->clear();
  TransferRequest request{url, DefaultTimeouts()};
  if (post) request.post = *post;
  CTransfer transfer(std::move(request));
  bool tooLong = false;
  TransferResult result = transfer.Run(
      [&](CURL*, const char* data, size_t size) {
        if (body->size() + size > limit) {
          tooLong = true;
          return false;
        }
        body->append(data, size);
        return true;
      },
      nullptr);
  if (tooLong) {
    result.stopped = false;
    result.error = "The answer of " + url + " is too long";
  }
  return result;
}

}  // namespace p2pcore
