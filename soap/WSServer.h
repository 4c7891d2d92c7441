// The local SOAP web service host: listen loop and worker pool on 127.0.0.1.
#pragma once

#include <atomic>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/thread.hpp>
#include <chrono>
#include <deque>
#include <list>
#include <memory>
#include <set>
#include <vector>

#include "platform/RecursiveMutex.h"
#include "stream/ZentStreamLib.h"
#include "soap/AccessPassword.h"
#include "soap/PasswordLimiter.h"
#include "soap/PortBlock.h"

class CZentStreamService;
class ZentStreamService;

struct SoapConnection;

/// One per process. `Run` blocks its caller (the listen thread) while the
/// service serves; `Stop` may come from any other thread. The workers share
/// one stream object, made through the class objects of this process.
///
/// No worker ever waits on the network for a request: the listen thread
/// watches the listening socket and every connection between its requests
/// (epoll), reads each request whole and only then queues the connection
/// for a worker, which serves it (and any whole request behind it) and hands
/// a kept connection back. A connection silent for the I/O time-out, or
/// whose request is not whole within the time-out of its first byte, is
/// dropped; so one idle or slow client never holds a worker.
/// `queueLock_` guards `queue_`, `parked_`, `busy_`, `idleWorkers_` and
/// `stopRequested_`; `running_` is written under it and read without it; `watched_` is the listen thread's own.
class CWSServer {
 public:
  /// Time-outs and the first port; tests shorten them, the service keeps the
  /// defaults.
  struct Options {
    int firstPort = 9090;
    int backlog = 100;
    unsigned workers = 3;
    int maxKeepAlive = 100;
    std::chrono::milliseconds acceptTimeout{std::chrono::seconds(5)};
    std::chrono::milliseconds ioTimeout{std::chrono::seconds(60)};
    // How long a worker stays with a kept connection for its next request
    // while no other connection waits: a busy client then costs no hand-off.
    std::chrono::microseconds linger{2000};
    std::string portBlockName;  // empty: the fixed name
    CPasswordLimiter::Options wrongPasswords;
    // Where the shared stream object comes from; null: CoCreateInstance of
    // ZentStreamSvr, which finds this process's class object first.
    IZentStreamSvr* (*createStreamObject)() = nullptr;
  };

  CWSServer();
  explicit CWSServer(const Options& options);
  CWSServer(const CWSServer&) = delete;
  CWSServer& operator=(const CWSServer&) = delete;
  ~CWSServer();

  /// Serves until Stop; true when serving ended (or was already running),
  /// false when the start failed.
  bool Run();
  /// Ends serving: the VOD service stopped, the workers joined, the port
  /// block removed (when it is still this server's). Returns when the
  /// workers are gone; Run returns on its own thread soon after. A Stop
  /// before Run binds or while it does makes Run return without serving.
  void Stop();

  /// The port bound by Run (the first port tried before that).
  int Port() const { return port_.load(); }
  bool IsRunning() const { return running_.load(); }

 private:
  void ListenLoop();
  void WorkerLoop(ZentStreamService* copy);
  void DrainQueue();
  // Listen thread: a new connection, one back from a worker, bytes on one.
  void Accept();
  void Watch(SoapConnection* connection);
  void OnReadable(SoapConnection* connection);
  void Unwatch(SoapConnection* connection);
  void Drop(SoapConnection* connection);
  // To the workers; and back from one to the listen thread.
  void Queue(SoapConnection* connection);
  void Park(SoapConnection* connection);
  void Wake();
  // Worker: waits up to the linger time for the connection's next request
  // while the queue is empty; true when that request is here.
  bool Linger(SoapConnection* connection);

  const Options options_;
  std::atomic<int> port_;
  PortBlock portBlock_;
  AccessPassword password_;
  const std::vector<std::string> origins_;
  CPasswordLimiter limiter_;
  int epoll_ = -1;
  int wake_ = -1;  // eventfd: a stop, or connections parked
  int queued_ = -1;  // eventfd semaphore: calls to lingering workers, one per connection queued
  std::list<SoapConnection*> watched_;  // listen thread only, by deadline
  std::deque<SoapConnection*> queue_ GUARDED_BY(queueLock_);
  std::vector<SoapConnection*> parked_ GUARDED_BY(queueLock_);
  std::set<int> busy_ GUARDED_BY(queueLock_);  // sockets being served
  unsigned idleWorkers_ GUARDED_BY(queueLock_) = 0;  // waiting on queueSignal_
  platform::CRecursiveMutex queueLock_;
  boost::condition_variable_any queueSignal_;
  std::atomic<bool> running_{false};
  bool stopRequested_ GUARDED_BY(queueLock_) = false;
  boost::thread_group workers_;
  std::unique_ptr<CZentStreamService> listener_;
  IZentStreamSvr* svr_ = nullptr;
};
