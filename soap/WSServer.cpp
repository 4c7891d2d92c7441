#include "soap/WSServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include "host/TraceLog.h"
#include "platform/ClassObjects.h"
#include "platform/CodePage.h"
#include "platform/System.h"
#include "soap/HandlerContext.h"
#include "soap/ZentStreamService.h"
#include "stream/ZentStreamSvr.h"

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

}  // namespace

CWSServer::CWSServer() : CWSServer(Options{}) {}

CWSServer::CWSServer(const Options& options)
    : options_(options),
      port_(options.firstPort),
      portBlock_(options.portBlockName.empty() ? PortBlock() : PortBlock(options.portBlockName)),
      password_(ReadServiceSettings().password),
      limiter_(options.wrongPasswords) {}

CWSServer::~CWSServer() {
  Stop();
  if (svr_) svr_->Release();
}

bool CWSServer::Run() {
  if (running_) return true;

  IZentStreamSvr* svr = options_.createStreamObject ? options_.createStreamObject() : CreateStreamObject();
  if (!svr) {
    TraceLog("ZentStreamService CoCreateInstance failed %d.\n", platform::GetLastError());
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
  running_ = true;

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
  listener_->accept_timeout = static_cast<int>(options_.acceptTimeout.count());
  while (running_) {
    const SOAP_SOCKET socket = listener_->accept();
    if (soap_valid_socket(socket) && socket > 0) {
      {
        boost::lock_guard<boost::recursive_mutex> lock(queueLock_);
        socketQueue_.push_back(socket);
      }
      queueSignal_.notify_one();
      // The listening context must not close the socket it handed on.
      listener_->socket = SOAP_INVALID_SOCKET;
    } else {
      TraceLog("DoListen <=0 continue error:%d\n", listener_->errnum);
    }
  }
}

void CWSServer::WorkerLoop(ZentStreamService* ownCopy) {
  std::unique_ptr<ZentStreamService> copy(ownCopy);
  auto* service = static_cast<CZentStreamService*>(copy.get());
  soap_set_imode(service, SOAP_C_UTFSTRING);
  soap_set_omode(service, SOAP_C_UTFSTRING);
  HandlerContext context(svr_, &password_, &limiter_);
  service->user = &context;
  portBlock_.PublishPort(port_);

  while (running_) {
    int socket = 0;
    {
      boost::unique_lock<boost::recursive_mutex> lock(queueLock_);
      if (!running_) break;  // Stop flips the flag under this lock: no wake-up is lost
      if (socketQueue_.empty()) {
        queueSignal_.wait(lock);
        if (!running_ || socketQueue_.empty()) continue;
      }
      socket = socketQueue_.front();
      socketQueue_.pop_front();
    }
    if (socket == 0) continue;
    TraceLog("DoProcess on %d\n", socket);
    service->recv_timeout = static_cast<int>(options_.ioTimeout.count());
    service->send_timeout = static_cast<int>(options_.ioTimeout.count());
    service->socket = socket;
    try {
      service->serve();
    } catch (...) {
    }
    // serve closes the connection on every path but an exception's.
    if (soap_valid_socket(service->socket)) soap_force_closesock(service);
    context.ReleaseResponseBuffers();
    service->destroy();
  }
  service->user = nullptr;
}

void CWSServer::Stop() {
  if (!running_) return;
  if (svr_) svr_->StopVodService();
  {
    // Under the lock, so that no worker sits between its test and its wait.
    boost::lock_guard<boost::recursive_mutex> lock(queueLock_);
    running_ = false;
  }
  queueSignal_.notify_all();
  workers_.join_all();
  limiter_.Stop();
  DrainQueue();
}

void CWSServer::DrainQueue() {
  boost::lock_guard<boost::recursive_mutex> lock(queueLock_);
  for (int socket : socketQueue_) ::close(socket);
  socketQueue_.clear();
}
