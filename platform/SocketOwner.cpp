#include "platform/SocketOwner.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace platform {

namespace {

// Both kinds of address as IPv6, IPv4 ones mapped (::ffff:a.b.c.d), so that
// an IPv4 connection matches the row of an IPv6 socket that took it.
struct Endpoint {
  in6_addr address{};
  uint16_t port = 0;
  bool operator==(const Endpoint& other) const {
    return port == other.port && std::memcmp(&address, &other.address, sizeof address) == 0;
  }
};

Endpoint Mapped(uint32_t ipv4NetworkOrder, uint16_t port) {
  Endpoint e;
  e.address.s6_addr[10] = 0xff;
  e.address.s6_addr[11] = 0xff;
  std::memcpy(&e.address.s6_addr[12], &ipv4NetworkOrder, 4);
  e.port = port;
  return e;
}

bool FromSockaddr(const sockaddr_storage& s, Endpoint* e) {
  if (s.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(s);
    *e = Mapped(in.sin_addr.s_addr, ntohs(in.sin_port));
    return true;
  }
  if (s.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(s);
    e->address = in6.sin6_addr;
    e->port = ntohs(in6.sin6_port);
    return true;
  }
  return false;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// `digits` hex digits from `text` into *value; false unless all are hex.
bool ParseHex(const char* text, int digits, uint32_t* value) {
  uint32_t v = 0;
  for (int i = 0; i < digits; ++i) {
    const int d = HexDigit(text[i]);
    if (d < 0) return false;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  *value = v;
  return true;
}

// One "ADDRESS:PORT" column. The kernel prints the address as 32-bit words
// in the machine's own byte order (one word for IPv4, four for IPv6) and
// the port as a plain number.
bool ParseEndpoint(const char* text, size_t length, bool ipv6, Endpoint* e) {
  const int words = ipv6 ? 4 : 1;
  if (length != static_cast<size_t>(words * 8 + 1 + 4) || text[words * 8] != ':') return false;
  uint32_t word[4] = {};
  for (int i = 0; i < words; ++i)
    if (!ParseHex(text + i * 8, 8, &word[i])) return false;
  uint32_t port = 0;
  if (!ParseHex(text + words * 8 + 1, 4, &port)) return false;
  if (ipv6) {
    std::memcpy(&e->address, word, sizeof word);
    e->port = static_cast<uint16_t>(port);
  } else {
    *e = Mapped(word[0], static_cast<uint16_t>(port));
  }
  return true;
}

enum class Lookup { kFound, kAbsent, kUnreadable };

// The owner of the row whose local end is `local` and remote end `remote`
// in one of the tables ("  sl  local_address rem_address st ... uid ...").
Lookup FindOwner(const char* table, bool ipv6, const Endpoint& local, const Endpoint& remote, uint32_t* owner) {
  std::FILE* file = std::fopen(table, "re");
  if (!file) return Lookup::kUnreadable;
  char line[512];
  Lookup result = Lookup::kAbsent;
  bool header = true;
  while (std::fgets(line, sizeof line, file)) {
    if (header) {
      header = false;
      continue;
    }
    // Columns: slot, local, remote, state, queues, timer, retransmits, uid.
    const char* column[8] = {};
    size_t length[8] = {};
    int found = 0;
    for (const char* p = line; *p && found < 8;) {
      while (*p == ' ' || *p == '\t') ++p;
      if (!*p || *p == '\n') break;
      column[found] = p;
      while (*p && *p != ' ' && *p != '\t' && *p != '\n') ++p;
      length[found] = static_cast<size_t>(p - column[found]);
      ++found;
    }
    if (found < 8) continue;
    Endpoint rowLocal, rowRemote;
    if (!ParseEndpoint(column[1], length[1], ipv6, &rowLocal) || !(rowLocal == local)) continue;
    if (!ParseEndpoint(column[2], length[2], ipv6, &rowRemote) || !(rowRemote == remote)) continue;
    unsigned long long uid = 0;
    size_t i = 0;
    for (; i < length[7] && column[7][i] >= '0' && column[7][i] <= '9' && uid <= UINT32_MAX; ++i)
      uid = uid * 10 + static_cast<unsigned>(column[7][i] - '0');
    if (i == 0 || i != length[7] || uid > UINT32_MAX) continue;
    *owner = static_cast<uint32_t>(uid);
    result = Lookup::kFound;
    break;
  }
  std::fclose(file);
  return result;
}

// How often, and how far apart, the tables are read before the far end
// counts as absent: a connection whose listener is out of queue room (SYN
// cookies) gets its row only when the kernel has handled our last ACK,
// which may come a moment after connect returned.
constexpr int kLookups = 20;
constexpr std::chrono::milliseconds kLookupPause{5};

}  // namespace

std::optional<uint32_t> PeerSocketOwner(int socket) {
  sockaddr_storage mine{}, theirs{};
  socklen_t mineLength = sizeof mine, theirsLength = sizeof theirs;
  Endpoint local, remote;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&mine), &mineLength) != 0 ||
      ::getpeername(socket, reinterpret_cast<sockaddr*>(&theirs), &theirsLength) != 0 ||
      !FromSockaddr(mine, &local) || !FromSockaddr(theirs, &remote)) {
    errno = EINVAL;
    return std::nullopt;
  }
  // The far end's row is the one seen from there: its local end is our peer.
  for (int attempt = 0; attempt < kLookups; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kLookupPause);
    uint32_t owner = 0;
    const Lookup v4 = FindOwner("/proc/net/tcp", false, remote, local, &owner);
    if (v4 == Lookup::kFound) return owner;
    const int error = errno;
    const Lookup v6 = FindOwner("/proc/net/tcp6", true, remote, local, &owner);
    if (v6 == Lookup::kFound) return owner;
    // A machine without IPv6 has no second table; without the first there
    // is nothing to go on.
    if (v4 == Lookup::kUnreadable) {
      errno = error;
      return std::nullopt;
    }
  }
  errno = ENOENT;
  return std::nullopt;
}

}  // namespace platform
