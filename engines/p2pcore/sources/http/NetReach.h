// Which network addresses a stream started by a web page may reach.
//
// A page that calls the SOAP door must not aim the engine at this machine or
// its network: the door marks such a stream, and everything it connects to
// (its source, the CGI login, redirects, trackers, web seeds, peers) must be
// an address of the public internet. Plain functions, no state; any thread.
#pragma once

#include <sys/socket.h>

#include <string>

namespace p2pcore {

/// The channel property that marks a stream as restricted to public
/// addresses ("1"); read when the stream starts, never later.
constexpr const char* kPropNetPublicOnly = "net_public_only";

/// What a player is told when a restricted stream would reach a local or
/// private address.
constexpr const char* kLocalAddressRefused = "refused: a web page's stream may not reach this machine or its network";

/// False for loopback, link-local, private, shared, multicast, reserved and
/// unspecified addresses (IPv4, and IPv6 with its IPv4-mapped, -compatible
/// and NAT64 forms of those); true for any other IPv4 or IPv6 address.
/// Other families are not public.
bool IsPublicAddress(const sockaddr* address, socklen_t length);

/// The same for an address in text ("127.0.0.1", "::1", "127.1", no
/// brackets), as the resolver reads it without asking the DNS; `*literal`
/// says whether `text` was an address at all (when it was not, the result
/// is true: a name is not judged here).
bool IsPublicAddressText(const std::string& text, bool* literal);

/// Whether `host` (a name or an address, IPv6 without brackets) reaches only
/// public addresses: an address is judged as it is, a name by every address
/// it resolves to now. A name that does not resolve passes: nothing can be
/// reached through it, and every connection is judged again when it is made.
bool HostIsPublic(const std::string& host);

}  // namespace p2pcore
