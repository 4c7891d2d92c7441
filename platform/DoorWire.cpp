#include "platform/DoorWire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace doorwire {
namespace {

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

bool PeerUid(int fd, uid_t* uid) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  *uid = cred.uid;
  return true;
}


}  // namespace

// The payload buffer starts at this size and doubles as the buffer fills, so
// it never holds much more than twice the bytes that came: an announced
// length costs nothing until the peer sends the bytes.
constexpr size_t kPayloadStart = 64u << 10;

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

}  // namespace doorwire

using doorwire::LoadLe;
using doorwire::StoreLe;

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
