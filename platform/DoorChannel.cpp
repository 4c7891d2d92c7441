#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <new>

#include "platform/Door.h"
#include "platform/DoorWire.h"
#include "platform/System.h"

using namespace doorwire;

// --- Client channel ---------------------------------------------------------------------

DoorChannel::~DoorChannel() { Break(); }

void DoorChannel::Break() {
  platform::CMutexLock lock(mutex_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

HRESULT DoorChannel::Call(int32_t dispId, uint16_t flags, const DoorWriter& in, std::vector<uint8_t>* reply) {
  reply->clear();
  if (in.Bytes().size() > kDoorMaxPayload) return RPC_E_CLIENT_CANTMARSHAL_DATA;
  platform::CMutexLock lock(mutex_);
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
