#include "platform/Door.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <map>
#include <system_error>
#include <thread>

#include "platform/System.h"
#include "platform/TraceLog.h"

namespace {

constexpr HRESULT RPC_E_SERVER_CANTMARSHAL_DATA = static_cast<HRESULT>(0x8001000D);
constexpr HRESULT RPC_E_SERVERCALL_RETRYLATER = static_cast<HRESULT>(0x8001010A);

// Enough for every player of a session; a runaway client cannot pin down
// more threads than this.
constexpr size_t kMaxConnections = 256;

uint64_t LoadLe(const uint8_t* p, size_t bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes; ++i) value |= uint64_t{p[i]} << (8 * i);
  return value;
}

void StoreLe(uint8_t* p, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

bool SendAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

// Bytes read before end of file or an error.
size_t ReadAll(int fd, uint8_t* data, size_t size) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::recv(fd, data + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

struct Frame {
  uint8_t kind = 0;
  uint16_t flags = 0;
  int32_t code = 0;
  std::vector<uint8_t> payload;
};

enum class ReadResult { kFrame, kClosed, kMalformed };

// The payload buffer starts at this size and doubles as the buffer fills, so
// it never holds much more than twice the bytes that came: an announced
// length costs nothing until the peer sends the bytes.
constexpr size_t kPayloadStart = 64u << 10;

// A clean end between frames is kClosed; a cut frame, a foreign header or an
// oversized length is kMalformed.
ReadResult ReadFrame(int fd, Frame* frame) {
  uint8_t header[kDoorHeaderSize];
  const size_t headerBytes = ReadAll(fd, header, sizeof header);
  if (headerBytes == 0) return ReadResult::kClosed;
  if (headerBytes < sizeof header) return ReadResult::kMalformed;
  const uint32_t length = static_cast<uint32_t>(LoadLe(header + 12, 4));
  if (LoadLe(header, 4) != kDoorMagic || header[4] != kDoorVersion || header[5] < kDoorHello ||
      header[5] > kDoorReply || length > kDoorMaxPayload)
    return ReadResult::kMalformed;
  frame->kind = header[5];
  frame->flags = static_cast<uint16_t>(LoadLe(header + 6, 2));
  frame->code = static_cast<int32_t>(static_cast<uint32_t>(LoadLe(header + 8, 4)));
  std::vector<uint8_t>& payload = frame->payload;
  payload.resize(std::min<size_t>(length, kPayloadStart));
  size_t got = 0;
  for (;;) {
    got += ReadAll(fd, payload.data() + got, payload.size() - got);
    if (got < payload.size()) return ReadResult::kMalformed;
    if (got == length) return ReadResult::kFrame;
    payload.resize(std::min<size_t>(length, 2 * got));
  }
}

bool SendFrame(int fd, uint8_t kind, uint16_t flags, int32_t code, const std::vector<uint8_t>& payload) {
  const std::vector<uint8_t> bytes = EncodeDoorFrame(kind, flags, code, payload);
  return SendAll(fd, bytes.data(), bytes.size());
}

bool PeerUid(int fd, uid_t* uid) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  *uid = cred.uid;
  return true;
}

// Our own user, and root, which could reach our objects anyway.
bool TrustedPeer(int fd) {
  uid_t uid;
  return PeerUid(fd, &uid) && (uid == ::geteuid() || uid == 0);
}

bool MakeAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// --- Interface registry ---------------------------------------------------------

struct InterfaceEntry {
  IID iid;
  DoorStubMaker makeStub;
  DoorProxyMaker makeProxy;
};

struct InterfaceRegistry {
  std::mutex mutex;
  std::vector<InterfaceEntry> entries;  // guarded by mutex
};

InterfaceRegistry& Interfaces() {
  static auto* registry = new InterfaceRegistry;  // lives until the process ends
  return *registry;
}

bool FindInterface(REFIID iid, InterfaceEntry* out) {
  InterfaceRegistry& registry = Interfaces();
  std::lock_guard<std::mutex> lock(registry.mutex);
  for (const InterfaceEntry& entry : registry.entries) {
    if (entry.iid == iid) {
      *out = entry;
      return true;
    }
  }
  return false;
}

// --- Server -------------------------------------------------------------------------

/// Serves one class on one socket. The accept thread owns the connection
/// list until Stop has joined it; each connection thread only touches its
/// own entry and announces its end through the wake pipe.
class DoorServer {
 public:
  DoorServer(const CLSID& clsid, IClassFactory* factory, std::string path)
      : clsid_(clsid), factory_(factory), path_(std::move(path)) {
    factory_->AddRef();
  }
  DoorServer(const DoorServer&) = delete;
  DoorServer& operator=(const DoorServer&) = delete;
  ~DoorServer() {
    Stop();
    factory_->Release();
  }

  HRESULT Start();
  void Stop();

 private:
  struct Connection {
    int fd;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  HRESULT ClaimPath();
  void AcceptLoop();
  void Accept();
  void Reap(bool all);
  void Serve(Connection* connection);
  void ServeCalls(int fd, DoorStub* stub);
  void Wake();

  const CLSID clsid_;
  IClassFactory* const factory_;
  const std::string path_;
  int listenFd_ = -1;
  int wake_[2] = {-1, -1};
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  std::list<Connection> connections_;
};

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

struct ServerRegistry {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<DoorServer>> servers;  // by socket path; guarded by mutex
};

ServerRegistry& Servers() {
  // Never destroyed: serving threads may still run while the process exits.
  static auto* registry = new ServerRegistry;
  return *registry;
}

HRESULT PublishHook(REFCLSID clsid, IClassFactory* factory) { return PublishDoor(clsid, factory); }
HRESULT ConnectHook(REFCLSID clsid, REFIID riid, void** ppv) { return ConnectDoor(clsid, riid, ppv); }

}  // namespace

// --- Frames and values --------------------------------------------------------------

std::vector<uint8_t> EncodeDoorFrame(uint8_t kind, uint16_t flags, int32_t code, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> bytes(kDoorHeaderSize + payload.size());
  StoreLe(bytes.data(), kDoorMagic, 4);
  bytes[4] = kDoorVersion;
  bytes[5] = kind;
  StoreLe(bytes.data() + 6, flags, 2);
  StoreLe(bytes.data() + 8, static_cast<uint32_t>(code), 4);
  StoreLe(bytes.data() + 12, static_cast<uint32_t>(payload.size()), 4);
  if (!payload.empty()) std::memcpy(bytes.data() + kDoorHeaderSize, payload.data(), payload.size());
  return bytes;
}

void DoorWriter::Raw(uint64_t value, size_t bytes) {
  const size_t at = bytes_.size();
  bytes_.resize(at + bytes);
  StoreLe(bytes_.data() + at, value, bytes);
}

void DoorWriter::PutU32(uint32_t value) {
  bytes_.push_back(kTagU32);
  Raw(value, 4);
}

void DoorWriter::PutI32(int32_t value) {
  bytes_.push_back(kTagI32);
  Raw(static_cast<uint32_t>(value), 4);
}

void DoorWriter::PutU64(uint64_t value) {
  bytes_.push_back(kTagU64);
  Raw(value, 8);
}

void DoorWriter::PutF64(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  bytes_.push_back(kTagF64);
  Raw(bits, 8);
}

void DoorWriter::PutBool(VARIANT_BOOL value) {
  bytes_.push_back(kTagBool);
  Raw(static_cast<uint16_t>(value), 2);
}

void DoorWriter::PutBstr(BSTR text) {
  bytes_.push_back(kTagBstr);
  if (!text) {
    Raw(kDoorNull, 4);
    return;
  }
  const uint32_t length = SysStringLen(text);
  Raw(length, 4);
  for (uint32_t i = 0; i < length; ++i) Raw(text[i], 2);
}

void DoorWriter::PutBytes(const uint8_t* data, uint32_t size) {
  bytes_.push_back(kTagBytes);
  if (!data) {
    Raw(kDoorNull, 4);
    return;
  }
  Raw(size, 4);
  bytes_.insert(bytes_.end(), data, data + size);
}

void DoorWriter::PutGuid(const GUID& guid) {
  bytes_.push_back(kTagGuid);
  Raw(guid.Data1, 4);
  Raw(guid.Data2, 2);
  Raw(guid.Data3, 2);
  bytes_.insert(bytes_.end(), guid.Data4, guid.Data4 + sizeof guid.Data4);
}

bool DoorReader::Fail() {
  failed_ = true;
  left_ = 0;
  return false;
}

bool DoorReader::Tag(uint8_t tag) {
  if (failed_ || left_ < 1 || *cur_ != tag) return Fail();
  ++cur_;
  --left_;
  return true;
}

bool DoorReader::Raw(uint64_t* value, size_t bytes) {
  *value = 0;
  if (failed_ || left_ < bytes) return Fail();
  *value = LoadLe(cur_, bytes);
  cur_ += bytes;
  left_ -= bytes;
  return true;
}

bool DoorReader::GetU32(uint32_t* value) {
  uint64_t raw = 0;
  const bool ok = Tag(kTagU32) && Raw(&raw, 4);
  *value = ok ? static_cast<uint32_t>(raw) : 0;
  return ok;
}

bool DoorReader::GetI32(int32_t* value) {
  uint64_t raw = 0;
  const bool ok = Tag(kTagI32) && Raw(&raw, 4);
  *value = ok ? static_cast<int32_t>(static_cast<uint32_t>(raw)) : 0;
  return ok;
}

bool DoorReader::GetU64(uint64_t* value) {
  uint64_t raw = 0;
  const bool ok = Tag(kTagU64) && Raw(&raw, 8);
  *value = ok ? raw : 0;
  return ok;
}

bool DoorReader::GetF64(double* value) {
  uint64_t raw = 0;
  const bool ok = Tag(kTagF64) && Raw(&raw, 8);
  if (!ok) raw = 0;
  std::memcpy(value, &raw, sizeof *value);
  return ok;
}

bool DoorReader::GetBool(VARIANT_BOOL* value) {
  uint64_t raw = 0;
  const bool ok = Tag(kTagBool) && Raw(&raw, 2);
  *value = ok ? static_cast<VARIANT_BOOL>(static_cast<uint16_t>(raw)) : VARIANT_FALSE;
  return ok;
}

bool DoorReader::GetBstr(BSTR* text) {
  *text = nullptr;
  uint64_t length = 0;
  if (!Tag(kTagBstr) || !Raw(&length, 4)) return false;
  if (length == kDoorNull) return true;
  if (left_ / 2 < length) return Fail();
  BSTR result = SysAllocStringLen(nullptr, static_cast<uint32_t>(length));
  if (!result) return Fail();
  for (uint64_t i = 0; i < length; ++i) result[i] = static_cast<char16_t>(LoadLe(cur_ + 2 * i, 2));
  cur_ += 2 * length;
  left_ -= 2 * length;
  *text = result;
  return true;
}

bool DoorReader::GetBytes(std::vector<uint8_t>* data, bool* isNull) {
  data->clear();
  *isNull = true;
  uint64_t length = 0;
  if (!Tag(kTagBytes) || !Raw(&length, 4)) return false;
  if (length == kDoorNull) return true;
  if (left_ < length) return Fail();
  data->assign(cur_, cur_ + length);
  cur_ += length;
  left_ -= length;
  *isNull = false;
  return true;
}

bool DoorReader::GetGuid(GUID* guid) {
  *guid = GUID{};
  uint64_t d1 = 0, d2 = 0, d3 = 0;
  if (!Tag(kTagGuid) || !Raw(&d1, 4) || !Raw(&d2, 2) || !Raw(&d3, 2)) return false;
  if (left_ < sizeof guid->Data4) return Fail();
  guid->Data1 = static_cast<uint32_t>(d1);
  guid->Data2 = static_cast<uint16_t>(d2);
  guid->Data3 = static_cast<uint16_t>(d3);
  std::memcpy(guid->Data4, cur_, sizeof guid->Data4);
  cur_ += sizeof guid->Data4;
  left_ -= sizeof guid->Data4;
  return true;
}

// --- Client channel ---------------------------------------------------------------------

DoorChannel::~DoorChannel() { Break(); }

void DoorChannel::Break() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

HRESULT DoorChannel::Call(int32_t dispId, uint16_t flags, const DoorWriter& in, std::vector<uint8_t>* reply) {
  reply->clear();
  if (in.Bytes().size() > kDoorMaxPayload) return RPC_E_CLIENT_CANTMARSHAL_DATA;
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0) return RPC_E_DISCONNECTED;
  Frame frame;
  if (!SendFrame(fd_, kDoorCall, flags, dispId, in.Bytes()) || ReadFrame(fd_, &frame) != ReadResult::kFrame ||
      frame.kind != kDoorReply) {
    ::close(fd_);
    fd_ = -1;
    return RPC_E_DISCONNECTED;
  }
  *reply = std::move(frame.payload);
  return frame.code;
}

// --- Public entry points -----------------------------------------------------------------

void RegisterDoorInterface(REFIID iid, DoorStubMaker makeStub, DoorProxyMaker makeProxy) {
  InterfaceRegistry& registry = Interfaces();
  std::lock_guard<std::mutex> lock(registry.mutex);
  for (InterfaceEntry& entry : registry.entries) {
    if (entry.iid == iid) {
      entry.makeStub = makeStub;
      entry.makeProxy = makeProxy;
      return;
    }
  }
  registry.entries.push_back(InterfaceEntry{iid, makeStub, makeProxy});
}

void InstallDoor() { SetLocalServerHooks(LocalServerHooks{&PublishHook, &ConnectHook}); }

std::string DoorSocketPath(REFCLSID clsid) {
  const auto folder = platform::GetRuntimeFolder();
  if (!folder) return std::string();
  return *folder + "/" + GuidToString(clsid) + ".sock";
}

HRESULT PublishDoor(REFCLSID clsid, IClassFactory* factory) {
  if (!factory) return E_INVALIDARG;
  const std::string path = DoorSocketPath(clsid);
  if (path.empty()) {
    TraceLog("door: no runtime folder\n");
    return E_FAIL;
  }
  ServerRegistry& registry = Servers();
  std::lock_guard<std::mutex> lock(registry.mutex);
  if (registry.servers.count(path)) return CO_E_OBJISREG;
  auto server = std::make_unique<DoorServer>(clsid, factory, path);
  const HRESULT hr = server->Start();
  if (FAILED(hr)) return hr;
  registry.servers.emplace(path, std::move(server));
  return S_OK;
}

HRESULT ConnectDoor(REFCLSID clsid, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // Our own service first, then the system service; only its root owner
  // and root can pass the socket's mode there, others are told they are
  // refused rather than that nothing runs.
  const auto own = platform::GetRuntimeFolder();
  HRESULT hr = REGDB_E_CLASSNOTREG;
  for (const std::string& folder : platform::ServiceFolders()) {
    if (!(own && folder == *own) && !platform::IsTrustedServiceFolder(folder)) continue;
    hr = ConnectDoorAt(folder + "/" + GuidToString(clsid) + ".sock", clsid, riid, ppv);
    if (hr != REGDB_E_CLASSNOTREG) return hr;
  }
  return hr;
}

HRESULT ConnectDoorAt(const std::string& socketPath, REFCLSID clsid, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  InterfaceEntry entry{};
  if (!FindInterface(riid, &entry)) return E_NOINTERFACE;
  sockaddr_un addr;
  if (!MakeAddress(socketPath, &addr)) return REGDB_E_CLASSNOTREG;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return E_FAIL;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EACCES || error == EPERM) return E_ACCESSDENIED;
    if (error == ENOENT || error == ECONNREFUSED || error == ENOTDIR) return REGDB_E_CLASSNOTREG;
    return E_FAIL;
  }
  // Only our own user or root may have bound a socket in our folder; anyone
  // else answering there is not our server.
  if (!TrustedPeer(fd)) {
    ::close(fd);
    return E_ACCESSDENIED;
  }
  DoorWriter hello;
  hello.PutGuid(clsid);
  hello.PutGuid(riid);
  // A refusing server may have closed already; its answer is still queued.
  (void)SendFrame(fd, kDoorHello, 0, 0, hello.Bytes());
  Frame reply;
  const ReadResult got = ReadFrame(fd, &reply);
  HRESULT hr = S_OK;
  if (got == ReadResult::kClosed)
    hr = RPC_E_DISCONNECTED;
  else if (got == ReadResult::kMalformed || reply.kind != kDoorReply)
    hr = RPC_E_INVALID_DATAPACKET;
  else
    hr = reply.code;
  if (FAILED(hr)) {
    ::close(fd);
    return hr;
  }
  std::shared_ptr<DoorChannel> channel;
  try {
    channel = std::make_shared<DoorChannel>(fd);
  } catch (const std::bad_alloc&) {
    ::close(fd);
    return E_OUTOFMEMORY;
  }
  return entry.makeProxy(std::move(channel), riid, ppv);
}

void ShutdownDoor() {
  std::map<std::string, std::unique_ptr<DoorServer>> servers;
  {
    ServerRegistry& registry = Servers();
    std::lock_guard<std::mutex> lock(registry.mutex);
    servers.swap(registry.servers);
  }
  servers.clear();  // each server stops and joins in its destructor
}
