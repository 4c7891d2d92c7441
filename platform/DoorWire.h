// The wire of the object door, shared by its server and its client: the
// frames on the socket and the socket checks both sides make. The values
// inside a frame (DoorWriter, DoorReader) are declared in Door.h. Free
// functions without state; any thread.
#pragma once

#include <sys/un.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Door.h"

namespace doorwire {

struct Frame {
  uint8_t kind = 0;
  uint16_t flags = 0;
  int32_t code = 0;
  std::vector<uint8_t> payload;
};

enum class ReadResult { kFrame, kClosed, kMalformed };

// A clean end between frames is kClosed; a cut frame, a foreign header or an
// oversized length is kMalformed.
ReadResult ReadFrame(int fd, Frame* frame);
bool SendFrame(int fd, uint8_t kind, uint16_t flags, int32_t code, const std::vector<uint8_t>& payload);

// Our own user, and root, which could reach our objects anyway.
bool TrustedPeer(int fd);
// False for a path that does not fit a socket address.
bool MakeAddress(const std::string& path, sockaddr_un* addr);

// The interfaces the door can carry, registered by RegisterDoorInterface.
struct InterfaceEntry {
  IID iid;
  DoorStubMaker makeStub;
  DoorProxyMaker makeProxy;
};
// False for an interface nobody registered. Takes the registry's lock.
bool FindInterface(REFIID iid, InterfaceEntry* out);

}  // namespace doorwire
