// The local SOAP web service host: listen loop and worker pool on 127.0.0.1.
#pragma once

#include <atomic>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/thread/thread.hpp>
#include <chrono>
#include <deque>
#include <memory>

#include "resources/ZentStreamLib.h"
#include "soap/PasswordLimiter.h"
#include "soap/PortBlock.h"
#include "soap/Settings.h"

class CZentStreamService;
class ZentStreamService;

/// One per process. `Run` blocks its caller (the listen thread) while the
/// service serves; `Stop` may come from any other thread. The workers share
/// one stream object, made through the class objects of this process.
/// `queueLock_` guards `socketQueue_`; `running_` is read without it.
class CWSServer {
 public:
  /// Time-outs and the first port; tests shorten them, the service keeps the
  /// defaults.
  struct Options {
    int firstPort = 9090;
    int backlog = 100;
    unsigned workers = 3;
    int maxKeepAlive = 100;
    std::chrono::seconds acceptTimeout{5};
    std::chrono::seconds ioTimeout{60};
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
  void Stop();

  /// The port bound by Run (the first port tried before that).
  int Port() const { return port_.load(); }
  bool IsRunning() const { return running_.load(); }

 private:
  void ListenLoop();
  void WorkerLoop(ZentStreamService* copy);
  void DrainQueue();

  const Options options_;
  std::atomic<int> port_;
  PortBlock portBlock_;
  AccessPassword password_;
  CPasswordLimiter limiter_;
  std::deque<int> socketQueue_;  // guarded by queueLock_
  boost::recursive_mutex queueLock_;
  boost::condition_variable_any queueSignal_;
  std::atomic<bool> running_{false};
  boost::thread_group workers_;
  std::unique_ptr<CZentStreamService> listener_;
  IZentStreamSvr* svr_ = nullptr;
};
