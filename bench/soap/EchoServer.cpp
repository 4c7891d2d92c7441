#include "EchoServer.h"

#include <pthread.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

#include "bench_echoBenchEchoService.h"
#include "platform/RecursiveMutex.h"

namespace {

// The settings CWSServer uses; they are options there, fixed here.
constexpr unsigned kWorkers = 3;
constexpr int kBacklog = 100;
constexpr int kMaxKeepAlive = 100;
constexpr int kAcceptTimeoutSeconds = 5;
constexpr int kIoTimeoutSeconds = 60;

class EchoService final : public bench_echo::BenchEchoService {
 public:
  EchoService(soap_mode imode, soap_mode omode) : BenchEchoService(imode, omode) {}
  EchoService(const EchoService& other) : BenchEchoService(other) {}

  BenchEchoService* copy() override { return new (std::nothrow) EchoService(*this); }

  // An empty state list and result 0: what our handler answers for a stream
  // with nothing queued.
  int getStreamState(char*, int, struct bench_echo::ns__getStreamStateResponse& response) override {
    response.result = 0;
    return SOAP_OK;
  }
};

}  // namespace

EchoServer::EchoServer() = default;

EchoServer::~EchoServer() { Stop(); }

bool EchoServer::Start() {
  listener_.reset(new EchoService(SOAP_IO_KEEPALIVE, SOAP_IO_KEEPALIVE));
  listener_->max_keep_alive = kMaxKeepAlive;
  listener_->bind_flags = SO_REUSEADDR;
  if (!soap_valid_socket(listener_->bind("127.0.0.1", 0, kBacklog))) return false;
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(listener_->master, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
  port_ = ntohs(address.sin_port);
  running_ = true;
  for (unsigned i = 0; i < kWorkers; ++i) workers_.create_thread([this] { WorkerLoop(); });
  listenThread_ = boost::thread([this] { ListenLoop(); });
  return true;
}

void EchoServer::ListenLoop() {
  ::pthread_setname_np(::pthread_self(), "echo-listen");
  listener_->accept_timeout = kAcceptTimeoutSeconds;
  while (running_) {
    const SOAP_SOCKET socket = listener_->accept();
    if (soap_valid_socket(socket) && socket > 0) {
      {
        platform::CRecursiveLock lock(queueLock_);
        socketQueue_.push_back(socket);
      }
      queueSignal_.notify_one();
      listener_->socket = SOAP_INVALID_SOCKET;
    }
  }
}

void EchoServer::WorkerLoop() {
  ::pthread_setname_np(::pthread_self(), "echo-worker");  // apart from our host's workers in a profile
  std::unique_ptr<bench_echo::BenchEchoService> service(listener_->copy());
  if (!service) return;
  soap_set_imode(service.get(), SOAP_C_UTFSTRING);
  soap_set_omode(service.get(), SOAP_C_UTFSTRING);
  while (running_) {
    int socket = 0;
    {
      platform::CRecursiveLock lock(queueLock_);
      if (!running_) break;
      if (socketQueue_.empty()) {
        queueSignal_.wait(lock);
        if (!running_ || socketQueue_.empty()) continue;
      }
      socket = socketQueue_.front();
      socketQueue_.pop_front();
    }
    if (socket == 0) continue;
    service->recv_timeout = kIoTimeoutSeconds;
    service->send_timeout = kIoTimeoutSeconds;
    service->socket = socket;
    try {
      service->serve();
    } catch (...) {
    }
    if (soap_valid_socket(service->socket)) soap_force_closesock(service.get());
    service->destroy();
  }
}

void EchoServer::Stop() {
  if (!running_) return;
  {
    platform::CRecursiveLock lock(queueLock_);
    running_ = false;
  }
  queueSignal_.notify_all();
  workers_.join_all();
  // A connection wakes the accept at once instead of at its time-out.
  const int poke = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (poke >= 0) {
    ::connect(poke, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::close(poke);
  }
  listenThread_.join();
  platform::CRecursiveLock lock(queueLock_);
  for (int socket : socketQueue_) ::close(socket);
  socketQueue_.clear();
}
