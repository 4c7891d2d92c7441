// The object door: how a class registered as a local server reaches other
// processes of the same user.
//
// The serving process listens on the Unix socket <runtime>/<class GUID>.sock
// (mode 0600). Every accepted connection gets one object of its own, made by
// the class factory, and a stub that turns request frames into calls on it;
// the object is released when the connection ends. The client gets a proxy
// whose calls are request frames on one connection. The door knows no
// interface: each interface registers its stub and proxy makers by IID.
//
// Wire format, all numbers little-endian. A frame is a 16-byte header and a
// payload of at most kDoorMaxPayload bytes:
//   u32 magic 'Z','D','O','R' | u8 version 1 | u8 kind | u16 flags |
//   i32 code | u32 payload length
// kind 1 hello (client to server; payload: GUID class, GUID interface),
// kind 2 call (code: dispatch id; flags: DISPATCH_METHOD, _PROPERTYGET or
// _PROPERTYPUT), kind 3 reply (code: HRESULT). The payload is a sequence of
// values, each a one-byte tag and its bytes (see DoorTag). Anything else, a
// cut frame or a payload that does not match the call, ends the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ClassObjects.h"
#include "platform/Com.h"
#include "platform/Mutex.h"

constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005);
constexpr HRESULT CO_E_OBJISREG = static_cast<HRESULT>(0x800401FB);
constexpr HRESULT RPC_E_INVALID_DATAPACKET = static_cast<HRESULT>(0x80010009);
constexpr HRESULT RPC_E_CLIENT_CANTMARSHAL_DATA = static_cast<HRESULT>(0x8001000B);
constexpr HRESULT RPC_E_DISCONNECTED = static_cast<HRESULT>(0x80010108);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003);

constexpr uint16_t DISPATCH_METHOD = 0x1;
constexpr uint16_t DISPATCH_PROPERTYGET = 0x2;
constexpr uint16_t DISPATCH_PROPERTYPUT = 0x4;

constexpr uint32_t kDoorMagic = 0x524F445A;  // "ZDOR" as bytes on the wire
constexpr uint8_t kDoorVersion = 1;
constexpr size_t kDoorHeaderSize = 16;
constexpr uint32_t kDoorMaxPayload = 16u << 20;

enum DoorFrameKind : uint8_t {
  kDoorHello = 1,
  kDoorCall = 2,
  kDoorReply = 3,
};

/// Value tags. Strings: u32 length in UTF-16 units, then the units; bytes:
/// u32 length, then the bytes; for both a length of kDoorNull is the null
/// pointer (no data follows), so null and empty stay apart.
enum DoorTag : uint8_t {
  kTagU32 = 1,
  kTagU64 = 2,
  kTagF64 = 3,   // IEEE 754 double
  kTagBool = 4,  // VARIANT_BOOL, 16 bits
  kTagBstr = 5,
  kTagBytes = 6,
  kTagGuid = 7,  // Data1, Data2, Data3, Data4, 16 bytes
  kTagI32 = 8,
};
constexpr uint32_t kDoorNull = 0xFFFFFFFF;

/// A whole frame, header and payload, ready to send.
std::vector<uint8_t> EncodeDoorFrame(uint8_t kind, uint16_t flags, int32_t code, const std::vector<uint8_t>& payload);

/// Appends typed values to a payload.
class DoorWriter {
 public:
  void PutU32(uint32_t value);
  void PutI32(int32_t value);
  void PutU64(uint64_t value);
  void PutF64(double value);
  void PutBool(VARIANT_BOOL value);
  void PutBstr(BSTR text);  // null stays null
  void PutBytes(const uint8_t* data, uint32_t size);  // null data stays null
  void PutGuid(const GUID& guid);

  const std::vector<uint8_t>& Bytes() const { return bytes_; }

 private:
  void Raw(uint64_t value, size_t bytes);
  std::vector<uint8_t> bytes_;
};

/// Reads typed values from a payload it does not own. A wrong tag or a value
/// cut short fails the reader for good: every later read fails too and
/// gives zero or null. Outputs are written even on failure.
class DoorReader {
 public:
  DoorReader(const uint8_t* data, size_t size) : cur_(data), left_(data ? size : 0) {}

  bool GetU32(uint32_t* value);
  bool GetI32(int32_t* value);
  bool GetU64(uint64_t* value);
  bool GetF64(double* value);
  bool GetBool(VARIANT_BOOL* value);
  // A new BSTR (null for a null string) that the caller frees.
  bool GetBstr(BSTR* text);
  bool GetBytes(std::vector<uint8_t>* data, bool* isNull);
  bool GetGuid(GUID* guid);

  bool Failed() const { return failed_; }
  // True when every byte was read and nothing failed.
  bool Done() const { return !failed_ && left_ == 0; }

 private:
  bool Tag(uint8_t tag);
  bool Raw(uint64_t* value, size_t bytes);
  bool Fail();
  const uint8_t* cur_;
  size_t left_;
  bool failed_ = false;
};

/// The server side of one interface on one connection.
class DoorStub {
 public:
  virtual ~DoorStub() = default;
  // Decodes the in values of `dispId`, calls the object, encodes the out
  // values and returns the call's HRESULT. A stub reads every in value
  // before it calls and does not call when `in` fails; the door then drops
  // the connection. An unknown dispatch id or flags: DISP_E_MEMBERNOTFOUND.
  virtual HRESULT Invoke(int32_t dispId, uint16_t flags, DoorReader& in, DoorWriter& out) = 0;
};

/// The client end of one connection. Calls from several threads take turns;
/// a transport failure closes the channel for good.
class DoorChannel {
 public:
  explicit DoorChannel(int fd) : fd_(fd) {}
  DoorChannel(const DoorChannel&) = delete;
  DoorChannel& operator=(const DoorChannel&) = delete;
  ~DoorChannel();

  // Sends one call and waits for its reply; the reply's HRESULT, with its
  // payload in `reply`. RPC_E_DISCONNECTED once the connection is gone,
  // RPC_E_CLIENT_CANTMARSHAL_DATA for a request over the size limit (the
  // channel stays usable).
  HRESULT Call(int32_t dispId, uint16_t flags, const DoorWriter& in, std::vector<uint8_t>* reply);
  // Closes the connection, e.g. after a reply that made no sense.
  void Break();

 private:
  platform::CMutex mutex_;
  int fd_ GUARDED_BY(mutex_);  // -1 once closed
};

/// Makes the stub for `object`, which it references while it lives; null
/// when the object lacks the interface.
using DoorStubMaker = std::unique_ptr<DoorStub> (*)(IUnknown* object);
/// Makes a proxy over `channel` and gives its `riid` interface in `ppv`.
using DoorProxyMaker = HRESULT (*)(std::shared_ptr<DoorChannel> channel, REFIID riid, void** ppv);

/// Registers the marshalling of interface `iid`; a later registration of the
/// same IID replaces the earlier one.
void RegisterDoorInterface(REFIID iid, DoorStubMaker makeStub, DoorProxyMaker makeProxy);

/// Installs the door as the mini-COM's local-server hooks: registering a
/// class with CLSCTX_LOCAL_SERVER opens its socket, and creating a class that
/// this process does not serve connects to the process that does.
void InstallDoor();

/// Starts serving `clsid` on <runtime>/<GUID>.sock: E_FAIL without a runtime
/// folder, E_ACCESSDENIED when something that is not our socket holds the
/// path, CO_E_OBJISREG when another live server answers on it or this
/// process serves the class already.
HRESULT PublishDoor(REFCLSID clsid, IClassFactory* factory);

/// Connects to the server of `clsid` in our runtime folder, else in the
/// system service's (when trusted, see ServiceFolders), or at `socketPath`.
/// REGDB_E_CLASSNOTREG when nobody serves it, E_ACCESSDENIED
/// when the socket or the server refuses us, E_NOINTERFACE when the
/// interface has no marshalling or the object lacks it.
HRESULT ConnectDoor(REFCLSID clsid, REFIID riid, void** ppv);
HRESULT ConnectDoorAt(const std::string& socketPath, REFCLSID clsid, REFIID riid, void** ppv);

/// The socket path of `clsid` in the runtime folder; empty without one.
std::string DoorSocketPath(REFCLSID clsid);

/// Stops every door server of this process: no new connections, open ones
/// are closed and their objects released, threads joined, socket files
/// removed. Publishing works again afterwards.
void ShutdownDoor();
