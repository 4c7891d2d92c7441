// Who holds the other end of a TCP connection within this machine.
#pragma once

#include <cstdint>
#include <optional>

namespace platform {

/// The user id that owns the socket at the far end of the connected TCP
/// socket `socket`, when that end is on this machine: the owner the kernel
/// lists for it in /proc/net/tcp, or /proc/net/tcp6 for a listener on an
/// IPv6 address that took the IPv4 connection. An accepted socket, and one
/// still waiting in its listener's queue, carry the owner of the listener
/// that took the connection. Asking after the connect, of the connection
/// itself, leaves no gap in which another listener could take the port.
/// nullopt when the socket is not connected over IPv4 or IPv6 (EINVAL),
/// the tables cannot be read (their errno), or no row is the far end
/// (ENOENT: the far end is on another machine, or already gone).
std::optional<uint32_t> PeerSocketOwner(int socket);

}  // namespace platform
