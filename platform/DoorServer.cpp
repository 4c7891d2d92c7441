#include "platform/DoorServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "platform/DoorWire.h"
#include "platform/Mutex.h"
#include "platform/TraceLog.h"

using namespace doorwire;

namespace {

constexpr HRESULT RPC_E_SERVER_CANTMARSHAL_DATA = static_cast<HRESULT>(0x8001000D);
constexpr HRESULT RPC_E_SERVERCALL_RETRYLATER = static_cast<HRESULT>(0x8001010A);

// Enough for every player of a session; a runaway client cannot pin down
// more threads than this.
constexpr size_t kMaxConnections = 256;

struct ServerRegistry {
  platform::CMutex mutex;
  std::map<std::string, std::unique_ptr<DoorServer>> servers GUARDED_BY(mutex);  // by socket path
};

ServerRegistry& Servers() {
  // Never destroyed: serving threads may still run while the process exits.
  static auto* registry = new ServerRegistry;
  return *registry;
}

}  // namespace

// Something at the path is ours to replace only when it is a socket of our
// own that nobody answers on: the leftover of a server that died.
HRESULT DoorServer::ClaimPath() {
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0) return errno == ENOENT ? S_OK : E_FAIL;
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
    TraceLog("door: %s is not our socket\n", path_.c_str());
    return E_ACCESSDENIED;
  }
  sockaddr_un addr;
  if (!MakeAddress(path_, &addr)) return E_FAIL;
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return E_FAIL;
  const int rc = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int error = errno;
  ::close(probe);
  if (rc == 0) {
    TraceLog("door: %s is served by another process\n", path_.c_str());
    return CO_E_OBJISREG;
  }
  if (error != ECONNREFUSED && error != ENOENT) return E_ACCESSDENIED;
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return E_ACCESSDENIED;
  return S_OK;
}

HRESULT DoorServer::Start() {
  sockaddr_un addr;
  if (!MakeAddress(path_, &addr)) {
    TraceLog("door: socket path too long: %s\n", path_.c_str());
    return E_FAIL;
  }
  HRESULT hr = ClaimPath();
  if (FAILED(hr)) return hr;

  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return E_FAIL;
  // The mode of the socket inode becomes the file's mode at bind, so the
  // file is never reachable by others, not even for an instant; no umask
  // change, which would race with other threads creating files.
  if (::fchmod(listenFd_, 0600) != 0) return E_FAIL;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    TraceLog("door: bind %s: %s\n", path_.c_str(), std::strerror(errno));
    return errno == EADDRINUSE ? CO_E_OBJISREG : E_FAIL;
  }
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0) return E_FAIL;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  // A umask that takes the owner's bits would leave the file unusable.
  if ((st.st_mode & 07777) != 0600 && ::chmod(path_.c_str(), 0600) != 0) return E_FAIL;
  if (::listen(listenFd_, SOMAXCONN) != 0) return E_FAIL;
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return E_FAIL;
  try {
    acceptThread_ = std::thread(&DoorServer::AcceptLoop, this);
  } catch (const std::system_error&) {
    return E_OUTOFMEMORY;
  }
  TraceLog("door: serving %s\n", path_.c_str());
  return S_OK;
}

void DoorServer::Stop() {
  stopping_ = true;
  if (acceptThread_.joinable()) {
    Wake();
    acceptThread_.join();
  }
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
    // Only the file we bound: a successor may have put its own there.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
  }
  for (Connection& connection : connections_) ::shutdown(connection.fd, SHUT_RDWR);
  Reap(true);
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void DoorServer::Wake() {
  const uint8_t byte = 1;
  while (::write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
  }
}

// Descriptors are closed only here, after their thread ended, so that Stop
// never shuts down a number that was closed and reused meanwhile.
void DoorServer::Reap(bool all) {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (all || it->done) {
      it->thread.join();
      ::close(it->fd);
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void DoorServer::AcceptLoop() {
  while (!stopping_) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      TraceLog("door: poll: %s\n", std::strerror(errno));
      break;
    }
    if (fds[1].revents) {
      uint8_t drain[64];
      while (::read(wake_[0], drain, sizeof drain) > 0) {
      }
      Reap(false);
    }
    if (!stopping_ && (fds[0].revents & POLLIN)) Accept();
  }
}

void DoorServer::Accept() {
  const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    // Out of descriptors: let a connection end before trying again.
    if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return;
  }
  HRESULT refusal = S_OK;
  if (!TrustedPeer(fd)) {
    TraceLog("door: peer of another user refused\n");
    refusal = E_ACCESSDENIED;
  } else if (connections_.size() >= kMaxConnections) {
    refusal = RPC_E_SERVERCALL_RETRYLATER;
  }
  if (FAILED(refusal)) {
    // One small frame so the client can tell why; it must not block us.
    const std::vector<uint8_t> bytes = EncodeDoorFrame(kDoorReply, 0, refusal, {});
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
    return;
  }
  connections_.emplace_back();
  Connection& connection = connections_.back();
  connection.fd = fd;
  try {
    connection.thread = std::thread(&DoorServer::Serve, this, &connection);
  } catch (const std::system_error&) {
    ::close(fd);
    connections_.pop_back();
  }
}

void DoorServer::Serve(Connection* connection) {
  const int fd = connection->fd;
  Frame hello;
  GUID clsid{}, iid{};
  if (ReadFrame(fd, &hello) == ReadResult::kFrame && hello.kind == kDoorHello) {
    DoorReader in(hello.payload.data(), hello.payload.size());
    in.GetGuid(&clsid);
    in.GetGuid(&iid);
    InterfaceEntry entry{};
    IUnknown* object = nullptr;
    std::unique_ptr<DoorStub> stub;
    HRESULT hr = S_OK;
    if (!in.Done())
      hr = RPC_E_INVALID_DATAPACKET;
    else if (clsid != clsid_)
      hr = REGDB_E_CLASSNOTREG;
    else if (!FindInterface(iid, &entry))
      hr = E_NOINTERFACE;
    else
      hr = factory_->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&object));
    if (SUCCEEDED(hr) && object) {
      stub = entry.makeStub(object);
      if (!stub) hr = E_NOINTERFACE;
    } else if (SUCCEEDED(hr)) {
      hr = E_UNEXPECTED;
    }
    if (SendFrame(fd, kDoorReply, 0, hr, {}) && stub) ServeCalls(fd, stub.get());
    // The object goes before the peer sees the end, so a client that saw
    // its connection close knows its streams are stopped.
    stub.reset();
    if (object) object->Release();
  }
  ::shutdown(fd, SHUT_RDWR);
  connection->done = true;
  Wake();
}

void DoorServer::ServeCalls(int fd, DoorStub* stub) {
  Frame call;
  while (!stopping_ && ReadFrame(fd, &call) == ReadResult::kFrame && call.kind == kDoorCall) {
    DoorReader in(call.payload.data(), call.payload.size());
    DoorWriter out;
    HRESULT hr = stub->Invoke(call.code, call.flags, in, out);
    std::vector<uint8_t> values = out.Bytes();
    // A method we do not know may be newer than us: answer it and go on.
    if (hr == DISP_E_MEMBERNOTFOUND) {
      values.clear();
    } else if (!in.Done()) {
      TraceLog("door: malformed call %d, connection closed\n", static_cast<int>(call.code));
      return;
    }
    if (values.size() > kDoorMaxPayload) {
      hr = RPC_E_SERVER_CANTMARSHAL_DATA;
      values.clear();
    }
    if (!SendFrame(fd, kDoorReply, 0, hr, values)) return;
  }
}

HRESULT PublishDoor(REFCLSID clsid, IClassFactory* factory) {
  if (!factory) return E_INVALIDARG;
  const std::string path = DoorSocketPath(clsid);
  if (path.empty()) {
    TraceLog("door: no runtime folder\n");
    return E_FAIL;
  }
  ServerRegistry& registry = Servers();
  platform::CMutexLock lock(registry.mutex);
  if (registry.servers.count(path)) return CO_E_OBJISREG;
  auto server = std::make_unique<DoorServer>(clsid, factory, path);
  const HRESULT hr = server->Start();
  if (FAILED(hr)) return hr;
  registry.servers.emplace(path, std::move(server));
  return S_OK;
}

void ShutdownDoor() {
  std::map<std::string, std::unique_ptr<DoorServer>> servers;
  {
    ServerRegistry& registry = Servers();
    platform::CMutexLock lock(registry.mutex);
    servers.swap(registry.servers);
  }
  servers.clear();  // each server stops and joins in its destructor
}
