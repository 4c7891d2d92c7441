#include "soap/WSServer.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/ClassObjects.h"
#include "platform/CodePage.h"
#include "platform/ServiceLog.h"
#include "platform/Settings.h"
#include "platform/System.h"
#include "platform/TraceLog.h"
#include "soap/HandlerContext.h"
#include "soap/SoapConnection.h"
#include "soap/SoapSettings.h"
#include "soap/ZentStreamService.h"
#include "stream/ZentStreamSvr.h"
#include "update/UpdateSettings.h"

namespace {

// Through the class objects, so that this process's registered class (and
// so every client's object) comes from one place.
IZentStreamSvr* CreateStreamObject() {
  void* object = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ZentStreamSvr, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER |
                                                             CLSCTX_REMOTE_SERVER,
                              IID_IZentStreamSvr, &object)))
    return nullptr;
  return static_cast<IZentStreamSvr*>(object);
}

// Tags of the two descriptors in the epoll set that are not connections.
char g_listenTag;
char g_wakeTag;

// What the listen thread reads of one connection before it looks at the
// others: a large body cannot starve them.
constexpr size_t kReadSliceBytes = 256u << 10;

// The runtime's time-out convention: positive seconds, negative microseconds.
int RuntimeTimeout(std::chrono::milliseconds timeout) {
  if (timeout.count() % 1000 == 0) return static_cast<int>(timeout.count() / 1000);
  return -static_cast<int>(std::min<long long>(timeout.count() * 1000LL, 1LL << 30));
}

}  // namespace

CWSServer::CWSServer() : CWSServer(Options{}) {}

CWSServer::CWSServer(const Options& options)
    : options_(options),
      port_(options.firstPort),
      portBlock_(options.portBlockName.empty() ? PortBlock() : PortBlock(options.portBlockName)),
      password_(ReadSoapSettings().password),
      origins_(ReadSoapSettings().origins),
      limiter_(options.wrongPasswords),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      queued_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE)) {
  if (password_.IsSet()) {
    const std::string ini = GetIniPath();
    if (FileReadableByOthers(ini))
      ServiceLogAt(CServiceLog::kWarning,
                   "The settings file %s holds the access password and other users can read it: chmod 600 it",
                   ini.c_str());
    if (password_.NeedsRenewal())
      ServiceLogAt(CServiceLog::kWarning,
                   "The access password is stored in an old or weak form: renew its line with zentstream-passwd");
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = &g_wakeTag;
  if (epoll_ >= 0 && wake_ >= 0) ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
}

CWSServer::~CWSServer() {
  Stop();
  if (svr_) svr_->Release();
  if (epoll_ >= 0) ::close(epoll_);
  if (wake_ >= 0) ::close(wake_);
  if (queued_ >= 0) ::close(queued_);
}

bool CWSServer::Run() {
  if (running_) return true;

  IZentStreamSvr* svr = options_.createStreamObject ? options_.createStreamObject() : CreateStreamObject();
  if (!svr) {
    TraceLog("ZentStreamService CoCreateInstance failed %d.\n", platform::GetLastError());
    return false;
  }
  if (epoll_ < 0 || wake_ < 0 || queued_ < 0) {
    TraceLog("ZentStreamService cannot watch connections: %d\n", errno);
    svr->Release();
    return false;
  }
  if (svr_) svr_->Release();
  svr_ = svr;

  listener_.reset(new (std::nothrow) CZentStreamService(SOAP_IO_KEEPALIVE, SOAP_IO_KEEPALIVE));
  if (!listener_) {
    TraceLog("new ZentStreamService failed.\n");
    return false;
  }
  listener_->max_keep_alive = options_.maxKeepAlive;
  // A restarted service must get its port back while old connections sit in
  // TIME_WAIT; on Linux this never lets two listeners share a port.
  listener_->bind_flags = SO_REUSEADDR;
  // gSOAP sends with no flags: a client gone while its answer is written
  // would raise SIGPIPE, which ends the process. The copies take it along.
  listener_->socket_flags = MSG_NOSIGNAL;

  int port = port_;
  while (!soap_valid_socket(listener_->bind("127.0.0.1", port, options_.backlog))) {
    TraceLog("Port:%d bind invalid for %d\n", port, platform::GetLastError());
    if (port >= 65535) return false;  // nothing left to try
    ++port;
  }
  port_ = port;
  TraceLog("Listen Port:%d\r\n", port);
  {
    // A stop that came while we started (a signal at start-up) is not lost.
    platform::CRecursiveLock lock(queueLock_);
    if (stopRequested_) return true;
    running_ = true;
  }

  const std::string updateUrl = ReadUpdateUrl();
  if (!updateUrl.empty()) {
    CComBSTR url(platform::AnsiToWide(updateUrl));
    svr_->CheckSetupVersion(url.get());
  }
  svr_->StartVodService();

  // The copies are made here, before the listen loop touches the listening
  // context again: a worker copying it while accept writes it would race.
  for (unsigned i = 0; i < options_.workers; ++i) {
    ZentStreamService* copy = listener_->copy();
    if (!copy) continue;  // that worker is missing; the others serve
    workers_.create_thread([this, copy] { WorkerLoop(copy); });
  }
  TraceLog("ZentStream Start OK at %d!", port);
  ListenLoop();
  return true;
}

void CWSServer::ListenLoop() {
  using Clock = SoapConnection::Clock;
  // The listening socket is only accepted from when epoll says it is ready;
  // the runtime's own wait stays short in case the client went meanwhile.
  listener_->accept_timeout = -1000;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = &g_listenTag;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_->master, &event);
  const int acceptMs = static_cast<int>(options_.acceptTimeout.count());
  epoll_event ready[64];
  while (running_) {
    int wait = acceptMs > 0 ? acceptMs : -1;
    if (!watched_.empty()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(watched_.front()->deadline - Clock::now()).count() + 1;
      wait = static_cast<int>(std::max<long long>(0, wait < 0 ? left : std::min<long long>(left, wait)));
    }
    const int count = ::epoll_wait(epoll_, ready, 64, wait);
    if (count < 0 && errno != EINTR) {
      TraceLog("DoListen epoll error:%d\n", errno);
      break;
    }
    for (int i = 0; i < count && running_; ++i) {
      void* tag = ready[i].data.ptr;
      if (tag == &g_listenTag) {
        Accept();
      } else if (tag == &g_wakeTag) {
        uint64_t ignored;
        while (::read(wake_, &ignored, sizeof ignored) > 0) {
        }
        std::vector<SoapConnection*> back;
        {
          platform::CRecursiveLock lock(queueLock_);
          back.swap(parked_);
        }
        for (SoapConnection* connection : back) Watch(connection);
      } else {
        OnReadable(static_cast<SoapConnection*>(tag));
      }
    }
    const Clock::time_point now = Clock::now();
    while (!watched_.empty() && watched_.front()->deadline <= now) {
      SoapConnection* connection = watched_.front();
      TraceLog("SOAP connection %d timed out\n", connection->socket);
      Unwatch(connection);
      Drop(connection);
    }
  }
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, listener_->master, nullptr);
  while (!watched_.empty()) {
    SoapConnection* connection = watched_.front();
    Unwatch(connection);
    Drop(connection);
  }
}

void CWSServer::Accept() {
  const SOAP_SOCKET socket = listener_->accept();
  // The listening context must not close the socket it handed on.
  listener_->socket = SOAP_INVALID_SOCKET;
  if (!soap_valid_socket(socket) || socket <= 0) {
    TraceLog("DoListen <=0 continue error:%d\n", listener_->errnum);
    // Out of descriptors, the ready listening socket would wake this loop
    // at once, again and again: give the clients being served a moment to
    // free some.
    if (listener_->errnum == EMFILE || listener_->errnum == ENFILE)
      boost::this_thread::sleep_for(boost::chrono::milliseconds(50));
    return;
  }
  auto* connection = new (std::nothrow)
      SoapConnection(socket, CZentStreamService::kMaxRequestBytes, options_.maxKeepAlive);
  if (!connection) {
    ::close(socket);
    return;
  }
  Watch(connection);
}

void CWSServer::Watch(SoapConnection* connection) {
  // A request already whole (read ahead by its worker) goes straight back.
  if (connection->reader.state() != CRequestReader::State::kNeedMore) return Queue(connection);
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP;
  event.data.ptr = connection;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, connection->socket, &event) != 0) {
    Drop(connection);
    return;
  }
  connection->deadline = SoapConnection::Clock::now() + options_.ioTimeout;
  connection->place = watched_.insert(watched_.end(), connection);
}

void CWSServer::OnReadable(SoapConnection* connection) {
  const bool idle = connection->reader.Idle();
  switch (connection->ReadAvailable(kReadSliceBytes)) {
    case SoapConnection::Progress::kWaiting:
      // A request has begun: it has one time-out from its first byte to come
      // whole, however it trickles. Deadlines set now are the latest, so
      // the list stays in order.
      if (idle && !connection->reader.Idle()) {
        connection->deadline = SoapConnection::Clock::now() + options_.ioTimeout;
        watched_.splice(watched_.end(), watched_, connection->place);
      }
      return;
    case SoapConnection::Progress::kReady:
      Unwatch(connection);
      Queue(connection);
      return;
    case SoapConnection::Progress::kEnded:
      Unwatch(connection);
      Drop(connection);
      return;
  }
}

void CWSServer::Unwatch(SoapConnection* connection) {
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, connection->socket, nullptr);
  watched_.erase(connection->place);
}

void CWSServer::Drop(SoapConnection* connection) {
  ::close(connection->socket);
  delete connection;
}

void CWSServer::Queue(SoapConnection* connection) {
  // No worker waits for work: one that lingers on a kept connection leaves
  // it for this one.
  bool callLingerer = false;
  {
    platform::CRecursiveLock lock(queueLock_);
    if (running_) {
      queue_.push_back(connection);
      connection = nullptr;
      callLingerer = idleWorkers_ == 0;
    }
  }
  if (connection) {
    Drop(connection);
    return;
  }
  if (callLingerer) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(queued_, &one, sizeof one);
  } else {
    queueSignal_.notify_one();
  }
}

void CWSServer::Park(SoapConnection* connection) {
  {
    platform::CRecursiveLock lock(queueLock_);
    if (running_) {
      parked_.push_back(connection);
      connection = nullptr;
    }
  }
  if (connection)
    Drop(connection);
  else
    Wake();
}

void CWSServer::Wake() {
  const uint64_t one = 1;
  // A full counter already means "look".
  [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
}

void CWSServer::WorkerLoop(ZentStreamService* ownCopy) {
  std::unique_ptr<ZentStreamService> copy(ownCopy);
  auto* service = static_cast<CZentStreamService*>(copy.get());
  soap_set_imode(service, SOAP_C_UTFSTRING);
  soap_set_omode(service, SOAP_C_UTFSTRING);
  HandlerContext context(svr_, &password_, &limiter_, &origins_);
  service->user = &context;
  service->recv_timeout = RuntimeTimeout(options_.ioTimeout);
  service->send_timeout = RuntimeTimeout(options_.ioTimeout);
  portBlock_.PublishPort(port_);

  while (running_) {
    SoapConnection* connection = nullptr;
    {
      platform::CRecursiveLock lock(queueLock_);
      if (!running_) break;  // Stop flips the flag under this lock: no wake-up is lost
      if (queue_.empty()) {
        ++idleWorkers_;
        queueSignal_.wait(lock);
        --idleWorkers_;
        if (!running_ || queue_.empty()) continue;
      }
      connection = queue_.front();
      queue_.pop_front();
      busy_.insert(connection->socket);
    }
    TraceLog("DoProcess on %d\n", connection->socket);
    const int socket = connection->socket;
    CZentStreamService::ServeResult result = CZentStreamService::ServeResult::kDone;
    do {
      try {
        result = service->Serve(*connection);
      } catch (...) {
        if (soap_valid_socket(service->socket)) soap_force_closesock(service);
        service->socket = SOAP_INVALID_SOCKET;
        result = CZentStreamService::ServeResult::kDone;
      }
      context.ReleaseResponseBuffers();
      service->destroy();
    } while (result == CZentStreamService::ServeResult::kKeep && running_ && Linger(connection));
    {
      platform::CRecursiveLock lock(queueLock_);
      busy_.erase(socket);
    }
    if (result == CZentStreamService::ServeResult::kKeep)
      Park(connection);
    else
      delete connection;  // its socket is closed, or the limiter's
  }
  service->user = nullptr;
}

bool CWSServer::Linger(SoapConnection* connection) {
  using Clock = SoapConnection::Clock;
  const Clock::time_point end = Clock::now() + options_.linger;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    pollfd ready[2] = {{connection->socket, POLLIN, 0}, {queued_, POLLIN, 0}};
    const timespec wait{0, static_cast<long>(std::min<long long>(left, 999999) * 1000)};
    const int count = ::ppoll(ready, 2, &wait, nullptr);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    // Another connection waits for a worker: the lingerer that takes the
    // call hands this one back to the listen thread.
    uint64_t call;
    if (ready[1].revents && ::read(queued_, &call, sizeof call) == sizeof call) return false;
    if (!ready[0].revents) continue;
    // A busy client's next request, never a large body: that is read by
    // the listen thread, beside the others.
    switch (connection->ReadAvailable(64u << 10)) {
      case SoapConnection::Progress::kReady:
        return true;
      case SoapConnection::Progress::kWaiting:
        continue;
      case SoapConnection::Progress::kEnded:
        return false;  // the listen thread sees the close too
    }
  }
}

void CWSServer::Stop() {
  {
    platform::CRecursiveLock lock(queueLock_);
    stopRequested_ = true;
    if (!running_) {
      // Run will not start serving now, and no worker publishes.
      portBlock_.Withdraw();
      return;
    }
  }
  if (svr_) svr_->StopVodService();
  {
    // Under the lock, so that no worker sits between its test and its wait.
    platform::CRecursiveLock lock(queueLock_);
    running_ = false;
    // An answer being written to a client that does not read must not hold
    // the stop for the send time-out.
    for (int socket : busy_) ::shutdown(socket, SHUT_RDWR);
  }
  Wake();
  queueSignal_.notify_all();
  workers_.join_all();
  // No worker publishes any more; from here on a client that looks finds
  // no service rather than a port that anybody may take.
  portBlock_.Withdraw();
  limiter_.Stop();
  DrainQueue();
}

void CWSServer::DrainQueue() {
  std::deque<SoapConnection*> queued;
  std::vector<SoapConnection*> parked;
  {
    platform::CRecursiveLock lock(queueLock_);
    queued.swap(queue_);
    parked.swap(parked_);
  }
  for (SoapConnection* connection : queued) Drop(connection);
  for (SoapConnection* connection : parked) Drop(connection);
}
