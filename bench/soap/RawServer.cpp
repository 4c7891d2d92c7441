#include "RawServer.h"

#include <pthread.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Mutex.h"

namespace {

constexpr int kBacklog = 100;
constexpr int kIoTimeoutSeconds = 60;

bool SendAll(int socket, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(socket, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

RawServer::RawServer(size_t requestSize, std::string response, std::string lastResponse, int maxPerConnection,
                     unsigned workers)
    : requestSize_(requestSize),
      response_(std::move(response)),
      lastResponse_(std::move(lastResponse)),
      maxPerConnection_(maxPerConnection),
      workerCount_(workers) {}

RawServer::~RawServer() { Stop(); }

bool RawServer::Start() {
  listenSocket_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listenSocket_ < 0) return false;
  const int on = 1;
  ::setsockopt(listenSocket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listenSocket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenSocket_, kBacklog) != 0 ||
      ::getsockname(listenSocket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listenSocket_);
    listenSocket_ = -1;
    return false;
  }
  port_ = ntohs(address.sin_port);
  running_ = true;
  for (unsigned i = 0; i < workerCount_; ++i) workers_.emplace_back([this] { WorkerLoop(); });
  listenThread_ = std::thread([this] { ListenLoop(); });
  return true;
}

void RawServer::ListenLoop() {
  ::pthread_setname_np(::pthread_self(), "raw-listen");
  while (running_) {
    const int socket = ::accept(listenSocket_, nullptr, nullptr);
    if (socket < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;  // the listening socket was shut down
    }
    // What the gSOAP runtime sets on the sockets it accepts in keep-alive mode.
    const int on = 1, bufferSize = 65536;
    ::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
    ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    timeval timeout{kIoTimeoutSeconds, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    {
      platform::CMutexLock lock(queueLock_);
      socketQueue_.push_back(socket);
    }
    queueSignal_.notify_one();
  }
}

void RawServer::WorkerLoop() {
  ::pthread_setname_np(::pthread_self(), "raw-worker");
  std::vector<char> buffer(requestSize_);
  for (;;) {
    int socket = -1;
    {
      platform::CMutexLock lock(queueLock_);
      while (running_ && socketQueue_.empty()) queueSignal_.wait(lock.Native());
      if (!running_) return;
      socket = socketQueue_.front();
      socketQueue_.pop_front();
    }
    Serve(socket, buffer);
    ::close(socket);
  }
}

void RawServer::Serve(int socket, std::vector<char>& buffer) {
  for (int served = 1; served <= maxPerConnection_; ++served) {
    size_t have = 0;
    while (have < requestSize_) {
      const ssize_t n = ::recv(socket, buffer.data() + have, requestSize_ - have, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      have += static_cast<size_t>(n);
    }
    if (!SendAll(socket, served == maxPerConnection_ ? lastResponse_ : response_)) return;
  }
}

void RawServer::Stop() {
  if (!running_.exchange(false)) return;
  {
    platform::CMutexLock lock(queueLock_);  // no worker sits between its test and its wait
  }
  queueSignal_.notify_all();
  ::shutdown(listenSocket_, SHUT_RDWR);  // wakes the accept
  listenThread_.join();
  for (auto& worker : workers_) worker.join();
  workers_.clear();
  ::close(listenSocket_);
  listenSocket_ = -1;
  platform::CMutexLock lock(queueLock_);
  for (int socket : socketQueue_) ::close(socket);
  socketQueue_.clear();
}
