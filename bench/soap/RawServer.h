// The floor under both SOAP services: plain loopback TCP with the same worker
// structure, reading a request of a fixed size and answering fixed bytes,
// with no parsing at all.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Mutex.h"

class RawServer {
 public:
  // `response` is sent for every request; the last one a connection may
  // carry (`maxPerConnection`) gets `lastResponse`, then the server closes.
  RawServer(size_t requestSize, std::string response, std::string lastResponse, int maxPerConnection,
            unsigned workers);
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;
  ~RawServer();

  bool Start();
  void Stop();
  int Port() const { return port_; }

 private:
  void ListenLoop();
  void WorkerLoop();
  void Serve(int socket, std::vector<char>& buffer);

  const size_t requestSize_;
  const std::string response_;
  const std::string lastResponse_;
  const int maxPerConnection_;
  const unsigned workerCount_;
  int listenSocket_ = -1;
  int port_ = 0;
  std::deque<int> socketQueue_ GUARDED_BY(queueLock_);
  platform::CMutex queueLock_;
  std::condition_variable queueSignal_;
  std::atomic<bool> running_{false};
  std::thread listenThread_;
  std::vector<std::thread> workers_;
};
