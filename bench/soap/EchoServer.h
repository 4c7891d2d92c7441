// The bare gSOAP baseline: a generated service whose one handler does
// nothing, hosted with the runtime settings and worker structure of
// CWSServer, so that a difference to our host is our serve path.
#pragma once

#include <atomic>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/thread.hpp>
#include <deque>
#include <memory>

#include "platform/RecursiveMutex.h"

namespace bench_echo {
class BenchEchoService;
}

class EchoServer {
 public:
  EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;
  ~EchoServer();

  // Binds 127.0.0.1 on a port of the system's choice and starts the listen
  // thread and the workers; false when the bind failed.
  bool Start();
  void Stop();
  int Port() const { return port_; }

 private:
  void ListenLoop();
  void WorkerLoop();

  std::unique_ptr<bench_echo::BenchEchoService> listener_;
  int port_ = 0;
  std::deque<int> socketQueue_ GUARDED_BY(queueLock_);
  platform::CRecursiveMutex queueLock_;
  boost::condition_variable_any queueSignal_;
  std::atomic<bool> running_{false};
  boost::thread listenThread_;
  boost::thread_group workers_;
};
