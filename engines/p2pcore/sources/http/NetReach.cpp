#include "NetReach.h"

#include <netdb.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>

namespace p2pcore {
namespace {

struct Range4 {
  uint32_t base;
  int bits;
};

// Ranges no web page's stream may reach; everything at and above 224/4
// (multicast, reserved, broadcast) is one of them.
constexpr Range4 kLocal4[] = {
    {0x00000000, 8},   // "this network"
    {0x0a000000, 8},   // private
    {0x64400000, 10},  // shared address space (carrier NAT)
    {0x7f000000, 8},   // loopback
    {0xa9fe0000, 16},  // link-local
    {0xac100000, 12},  // private
    {0xc0a80000, 16},  // private
    {0xe0000000, 4},   // multicast
    {0xf0000000, 4},   // reserved, and the broadcast address
};

bool IsPublic4(uint32_t address) {
  for (const Range4& r : kLocal4) {
    const uint32_t mask = r.bits ? ~uint32_t{0} << (32 - r.bits) : 0;
    if ((address & mask) == r.base) return false;
  }
  return true;
}

uint32_t Load32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

bool IsPublic6(const uint8_t* a) {
  static const uint8_t kZero[16] = {};
  // ::, ::1 and the IPv4-compatible form ::a.b.c.d (the first two fall in 0/8).
  if (std::memcmp(a, kZero, 12) == 0) return IsPublic4(Load32(a + 12));
  // IPv4-mapped ::ffff:a.b.c.d, and the NAT64 well-known prefix 64:ff9b::/96.
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static const uint8_t kNat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(a, kMapped, 12) == 0 || std::memcmp(a, kNat64, 12) == 0) return IsPublic4(Load32(a + 12));
  if ((a[0] & 0xfe) == 0xfc) return false;                  // unique local fc00::/7
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return false;  // link-local fe80::/10
  if (a[0] == 0xff) return false;                           // multicast ff00::/8
  return true;
}

}  // namespace

bool IsPublicAddress(const sockaddr* address, socklen_t length) {
  if (!address) return false;
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in v4;
    std::memcpy(&v4, address, sizeof v4);
    return IsPublic4(ntohl(v4.sin_addr.s_addr));
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 v6;
    std::memcpy(&v6, address, sizeof v6);
    return IsPublic6(v6.sin6_addr.s6_addr);
  }
  return false;
}

bool IsPublicAddressText(const std::string& text, bool* literal) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Every form the resolver takes as an address ("127.1", "2130706433",
  // "fe80::1%lo"), and nothing that would ask the DNS.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  *literal = ::getaddrinfo(text.c_str(), nullptr, &hints, &found) == 0;
  if (!*literal) return true;
  bool all = true;
  for (const addrinfo* a = found; a && all; a = a->ai_next) all = IsPublicAddress(a->ai_addr, a->ai_addrlen);
  ::freeaddrinfo(found);
  return all;
}

bool HostIsPublic(const std::string& host) {
  if (host.empty()) return true;
  bool literal = false;
  const bool ok = IsPublicAddressText(host, &literal);
  if (literal) return ok;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return true;
  bool all = true;
  for (const addrinfo* a = found; a && all; a = a->ai_next) all = IsPublicAddress(a->ai_addr, a->ai_addrlen);
  ::freeaddrinfo(found);
  return all;
}

}  // namespace p2pcore
