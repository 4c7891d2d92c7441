#include "LoopTransfer.h"

#include <event2/event.h>

#include <new>

#include "Guarded.h"
#include "Loops.h"
#include "PluginRuntime.h"
#include "platform/Curl.h"

namespace p2pcore {
namespace {

using Clock = std::chrono::steady_clock;

// How often a transfer past its stall limit but not yet connected looks again.
constexpr std::chrono::milliseconds kConnectLook{20};
// Within the string's own room: told when nothing more can be had.
constexpr char kOutOfMemory[] = "Out of memory";

}  // namespace

struct CCurlMulti::Watch {
  CCurlMulti* owner;
  event* ready;
};

std::unique_ptr<CCurlMulti> CCurlMulti::Make(event_base* base) {
  const platform::CurlApi* curl = platform::Curl();
  if (!curl) return nullptr;
  std::unique_ptr<CCurlMulti> self(new (std::nothrow) CCurlMulti(*curl, base));
  if (!self) return nullptr;
  self->multi_ = curl->multi_init();
  self->timer_ = evtimer_new(base, &CCurlMulti::OnTimeout, self.get());
  if (!self->multi_ || !self->timer_) return nullptr;
  self->curlHold_ = HoldCurl();
  curl->multi_setopt(self->multi_, CURLMOPT_SOCKETFUNCTION, &CCurlMulti::OnSocket);
  curl->multi_setopt(self->multi_, CURLMOPT_SOCKETDATA, self.get());
  curl->multi_setopt(self->multi_, CURLMOPT_TIMERFUNCTION, &CCurlMulti::OnTimer);
  curl->multi_setopt(self->multi_, CURLMOPT_TIMERDATA, self.get());
  return self;
}

CCurlMulti::~CCurlMulti() {
  // curl closes its connections here and says so through OnSocket, which
  // frees their watches.
  if (multi_) curl_.multi_cleanup(multi_);
  if (timer_) event_free(timer_);
}

bool CCurlMulti::Add(CURL* easy) {
  if (curl_.multi_add_handle(multi_, easy) != CURLM_OK) return false;
  ++transfers_;
  return true;
}

void CCurlMulti::Remove(CURL* easy) {
  curl_.multi_remove_handle(multi_, easy);
  --transfers_;
}

int CCurlMulti::OnSocket(CURL*, curl_socket_t fd, int what, void* arg, void* watchArg) {
  auto* self = static_cast<CCurlMulti*>(arg);
  auto* watch = static_cast<Watch*>(watchArg);
  if (what == CURL_POLL_REMOVE) {
    if (watch) {
      event_free(watch->ready);
      delete watch;
      self->curl_.multi_assign(self->multi_, fd, nullptr);
    }
    return 0;
  }
  const short kinds = static_cast<short>(((what & CURL_POLL_IN) ? EV_READ : 0) |
                                         ((what & CURL_POLL_OUT) ? EV_WRITE : 0) | EV_PERSIST);
  if (!watch) {
    watch = new (std::nothrow) Watch{self, nullptr};
    if (!watch) return -1;
    watch->ready = event_new(self->base_, fd, kinds, &CCurlMulti::OnReady, watch);
    if (!watch->ready) {
      delete watch;
      return -1;
    }
    self->curl_.multi_assign(self->multi_, fd, watch);
  } else {
    event_del(watch->ready);
    event_assign(watch->ready, self->base_, fd, kinds, &CCurlMulti::OnReady, watch);
  }
  return event_add(watch->ready, nullptr) == 0 ? 0 : -1;
}

int CCurlMulti::OnTimer(CURLM*, long ms, void* arg) {
  auto* self = static_cast<CCurlMulti*>(arg);
  if (ms < 0) return evtimer_del(self->timer_) == 0 ? 0 : -1;
  // Never acted on from inside curl: the loop comes back for it.
  const timeval after = ToTimeval(std::chrono::milliseconds(ms));
  return evtimer_add(self->timer_, &after) == 0 ? 0 : -1;
}

void CCurlMulti::OnReady(int fd, short what, void* arg) {
  const int mask = ((what & EV_READ) ? CURL_CSELECT_IN : 0) | ((what & EV_WRITE) ? CURL_CSELECT_OUT : 0);
  // The watch may go while curl acts.
  static_cast<Watch*>(arg)->owner->Act(fd, mask);
}

void CCurlMulti::OnTimeout(int, short, void* arg) { static_cast<CCurlMulti*>(arg)->Act(CURL_SOCKET_TIMEOUT, 0); }

// Nothing in here throws (the transfers' callbacks and ends catch their
// own), so libevent's frames see none.
void CCurlMulti::Act(curl_socket_t fd, int mask) {
  int running = 0;
  curl_.multi_socket_action(multi_, fd, mask, &running);
  int left = 0;
  while (CURLMsg* message = curl_.multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    char* transfer = nullptr;
    curl_.easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
    // What it is told may end it, and start others.
    reinterpret_cast<CLoopTransfer*>(transfer)->Ended(message->data.result);
  }
}

void CLoopTransfer::Leave() {
  multi_->Remove(easy_);
  // Never freed from in here: this may run inside the handle's own calls.
  if (multi_->Idle()) loop_.Post([loop = &loop_] { loop->ReleaseMulti(); });
  multi_ = nullptr;
}

CLoopTransfer::~CLoopTransfer() {
  if (multi_) Leave();
  if (easy_) curl_->easy_cleanup(easy_);
  if (headers_) curl_->slist_free_all(headers_);
  if (check_) event_free(check_);
}

bool CLoopTransfer::Start(DataFn onData, DoneFn done, TransferResult* failure) {
  std::string why;
  curl_ = platform::Curl(&why);
  if (!curl_) {
    failure->error = "No HTTP client for " + request_.url + ": " + why;
    return false;
  }
  CCurlMulti* multi = loop_.Multi();
  easy_ = curl_->easy_init();
  check_ = evtimer_new(loop_.Base(), &CLoopTransfer::OnCheck, this);
  if (!multi || !easy_ || !check_) {
    failure->error = "Out of memory for " + request_.url;
    return false;
  }
  if (!PrepareTransfer(*curl_, easy_, request_, detail_, &CLoopTransfer::OnWrite, this, &reach_, &headers_)) {
    failure->error = UncheckedError(request_.url);
    return false;
  }
  curl_->easy_setopt(easy_, CURLOPT_PRIVATE, this);
  // A stream's source is one long transfer: its connection is not kept for
  // another stream, where it would hold a descriptor while the loop lives.
  curl_->easy_setopt(easy_, CURLOPT_FORBID_REUSE, 1L);
  onData_ = std::move(onData);
  done_ = std::move(done);
  lastData_ = Clock::now();
  if (!multi->Add(easy_)) {
    failure->error = "Out of memory for " + request_.url;
    return false;
  }
  multi_ = multi;
  Arm(request_.timeouts.stall);
  return true;
}

size_t CLoopTransfer::OnWrite(char* data, size_t size, size_t count, void* arg) {
  auto* self = static_cast<CLoopTransfer*>(arg);
  const size_t bytes = size * count;
  self->lastData_ = Clock::now();
  Taken taken = Taken::kStop;
  try {
    taken = self->onData_(self->easy_, data, bytes);
  } catch (...) {
    // Nothing may cross curl's C frames; the transfer fails instead.
    self->outOfMemory_ = true;
  }
  if (taken == Taken::kPause) {
    self->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (taken == Taken::kStop) {
    self->refused_ = true;
    return 0;
  }
  return bytes;
}

void CLoopTransfer::Pause() {
  if (!multi_ || paused_) return;
  paused_ = true;
  curl_->easy_pause(easy_, CURLPAUSE_RECV);
}

void CLoopTransfer::Resume() {
  if (!multi_ || !paused_) return;
  paused_ = false;
  lastData_ = Clock::now();
  // curl hands the piece it holds over again from in here.
  curl_->easy_pause(easy_, CURLPAUSE_CONT);
}

void CLoopTransfer::Arm(Clock::duration after) {
  const timeval when = ToTimeval(after);
  evtimer_add(check_, &when);
}

void CLoopTransfer::OnCheck(int, short, void* arg) {
  auto* self = static_cast<CLoopTransfer*>(arg);
  const Timeouts& limits = self->request_.timeouts;
  // Waiting for the cache is not the origin's silence.
  if (self->paused_) return self->Arm(limits.stall);
  const Clock::duration quiet = Clock::now() - self->lastData_;
  if (TransferStalled(*self->curl_, self->easy_, limits, quiet, &self->connected_)) {
    TransferResult result;
    try {
      result.error = StallError(self->request_);
    } catch (...) {
      result = self->OutOfMemory();
    }
    return self->Finish(std::move(result));
  }
  // The next look: when the quiet would pass the stall limit; past it while
  // curl still connects, every few milliseconds.
  self->Arm(quiet < limits.stall ? limits.stall - quiet + std::chrono::milliseconds(1) : kConnectLook);
}

TransferResult CLoopTransfer::OutOfMemory() const noexcept {
  TransferResult result;
  try {
    result.error = "Out of memory for " + request_.url;
  } catch (...) {
    result.error = kOutOfMemory;  // short enough to need no allocation
  }
  return result;
}

void CLoopTransfer::Ended(CURLcode code) noexcept {
  // The transfer's owner hears of its end whatever happens: a result that
  // cannot be told whole is told as a lack of memory.
  TransferResult result;
  try {
    if (outOfMemory_) {
      result = OutOfMemory();
    } else if (refused_) {
      result.stopped = true;
    } else {
      result = TransferOutcome(*curl_, easy_, code, request_.url, detail_, reach_);
    }
  } catch (...) {
    result = OutOfMemory();
  }
  Finish(std::move(result));
}

void CLoopTransfer::Finish(TransferResult result) noexcept {
  if (!multi_) return;
  Leave();
  evtimer_del(check_);
  DoneFn done = std::move(done_);
  done_ = nullptr;
  // The last use of this: it may be gone after. The owner fails its stream
  // when it cannot take the result (CHttpRun's Guard).
  Guarded([&done, &result] { done(std::move(result)); });
}

}  // namespace p2pcore
