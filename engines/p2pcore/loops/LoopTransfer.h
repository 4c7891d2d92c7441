// HTTP transfers on the shared loops: curl's multi-socket interface driven
// by a loop's libevent base, so a download needs no thread of its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "sources/http/Transfer.h"

struct event;
struct event_base;

namespace p2pcore {

class CLoop;
class CLoopTransfer;

/// The multi handle of one loop: the transfers of every stream on the loop
/// share it (and its DNS cache). Made by the loop when a transfer asks for
/// it, freed soon after its last transfer ends (an idle loop holds nothing
/// of curl's, not even its wake-up sockets); used on the loop alone.
class CCurlMulti {
 public:
  /// nullptr when curl cannot be opened or memory cannot be had.
  static std::unique_ptr<CCurlMulti> Make(event_base* base);
  /// The transfers still on it end without a word (their loop is ending).
  ~CCurlMulti();
  CCurlMulti(const CCurlMulti&) = delete;
  CCurlMulti& operator=(const CCurlMulti&) = delete;
  bool Idle() const { return transfers_ == 0; }

 private:
  friend class CLoopTransfer;
  struct Watch;  // the event of one of curl's sockets

  CCurlMulti(const CurlApi& curl, event_base* base) : curl_(curl), base_(base) {}
  bool Add(CURL* easy);
  void Remove(CURL* easy);
  static int OnSocket(CURL* easy, curl_socket_t fd, int what, void* self, void* watch);
  static int OnTimer(CURLM* multi, long ms, void* self);
  static void OnReady(int fd, short what, void* watch);
  static void OnTimeout(int, short, void* self);
  // Lets curl act on `fd` (or on its timers), then hands every transfer that
  // ended its result.
  void Act(curl_socket_t fd, int mask);

  const CurlApi& curl_;
  event_base* const base_;
  std::shared_ptr<void> curlHold_;  // curl's global state outlives the handle
  CURLM* multi_ = nullptr;
  event* timer_ = nullptr;
  size_t transfers_ = 0;
};

/// One transfer on a loop's multi handle, with CTransfer's request and
/// results; nothing waits, curl calls back on the loop. Made, started and
/// destroyed on that loop.
class CLoopTransfer {
 public:
  /// What became of a piece of the body: taken, to be handed over again
  /// after Resume, or the transfer ends as stopped.
  enum class Taken { kAll, kPause, kStop };
  /// Each piece of the body, and the handle for the answer's figures.
  using DataFn = std::function<Taken(CURL* easy, const char* data, size_t size)>;
  /// Called once, when the transfer ends by itself; may destroy the transfer.
  using DoneFn = std::function<void(TransferResult)>;

  CLoopTransfer(CLoop& loop, TransferRequest request) : loop_(loop), request_(std::move(request)) {}
  /// A transfer still running ends here without its DoneFn.
  ~CLoopTransfer();
  CLoopTransfer(const CLoopTransfer&) = delete;
  CLoopTransfer& operator=(const CLoopTransfer&) = delete;

  /// Begins; false (and `*failure` says why) when it cannot, and then
  /// `done` is never called.
  bool Start(DataFn onData, DoneFn done, TransferResult* failure);
  /// Stops receiving until Resume, after the piece DataFn has (when called
  /// from in there) or between two reads of the network.
  void Pause();
  /// Goes on after Pause, or after a piece was refused with kPause; while
  /// paused the stall limit does not count.
  void Resume();

 private:
  friend class CCurlMulti;
  static size_t OnWrite(char* data, size_t size, size_t count, void* self);
  static void OnCheck(int, short, void* self);
  void Arm(std::chrono::steady_clock::duration after);
  // Off the multi handle, which goes once it has no transfer left.
  void Leave();
  // Ends the transfer with `result`: off the multi handle, then `done_`.
  void Finish(TransferResult result) noexcept;
  void Ended(CURLcode code) noexcept;  // curl says it is over
  // The result of a transfer that ran out of memory, made without throwing.
  TransferResult OutOfMemory() const noexcept;

  CLoop& loop_;
  const TransferRequest request_;
  const CurlApi* curl_ = nullptr;
  CCurlMulti* multi_ = nullptr;  // set while it runs
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;  // the request's own, while easy_ may send them
  event* check_ = nullptr;  // the stall limit
  DataFn onData_;
  DoneFn done_;
  char detail_[CURL_ERROR_SIZE] = {};
  ReachCheck reach_;
  bool refused_ = false;      // onData_ said stop
  bool outOfMemory_ = false;  // onData_ could not get memory
  bool connected_ = false;
  bool paused_ = false;
  std::chrono::steady_clock::time_point lastData_;
};

}  // namespace p2pcore
