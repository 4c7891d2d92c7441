/*
 * Keeps a restricted torrent away from local and private networks in two stages. KeepPublic judges
 * the addresses found in the torrent's parameters before it starts, and LocalRangesFilter builds
 * the rules libtorrent applies to addresses met later. The apply_ip_filter flag joins the two:
 * KeepPublic sets it and IgnoreIpFilter clears it. The IPv4 ranges are a copy of those in
 * NetReach.cpp, so a change to one must be made in the other.
 */
#include "TorrentReach.h"

#include <libtorrent/address.hpp>
#include <libtorrent/torrent_info.hpp>

#include <array>
#include <cstdint>

#include "sources/http/NetReach.h"

namespace zenttorrent {
namespace {

struct Range4 {
  uint32_t first, last;
};

// The last address has every bit below the prefix set: Block(0x0a000000, 8) runs from 0x0a000000
// to 0x0affffff. The base is taken as the first address unchanged, so its low bits must be zero.
constexpr Range4 Block(uint32_t base, int bits) { return {base, base | (bits ? ~uint32_t{0} >> bits : ~uint32_t{0})}; }

// NetReach.cpp's IPv4 ranges, by first and last address.
constexpr Range4 kLocal4[] = {
    Block(0x00000000, 8),  Block(0x0a000000, 8),  Block(0x64400000, 10), Block(0x7f000000, 8),
    Block(0xa9fe0000, 16), Block(0xac100000, 12), Block(0xc0a80000, 16), Block(0xe0000000, 3),
};

// The IPv4 address fills the last four bytes, highest first: 0x7f000001 becomes 127, 0, 0, 1 after
// the prefix. Neighbouring IPv4 addresses stay neighbours, so the two ends of a range are enough
// to map all of it.
lt::address_v6 Embedded(const std::array<uint8_t, 12>& prefix, uint32_t v4) {
  lt::address_v6::bytes_type bytes{};
  for (size_t i = 0; i < prefix.size(); ++i) bytes[i] = prefix[i];
  for (int i = 0; i < 4; ++i) bytes[12 + i] = static_cast<uint8_t>(v4 >> (24 - 8 * i));
  return lt::address_v6(bytes);
}

lt::address_v6 V6(const char* text) { return lt::make_address_v6(text); }

// The host of a tracker or seed URL: the split libtorrent makes (its own
// parse_url_components is not exported), and the address judged.
bool LiteralIsPublic(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return true;  // libtorrent cannot use it either
  std::string authority = url.substr(scheme + 3, url.find_first_of("/?#", scheme + 3) - (scheme + 3));
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  std::string host;
  if (!authority.empty() && authority.front() == '[') {
    // An IPv6 literal holds colons of its own, so the bracket ends it and not the first colon.
    host = authority.substr(1, authority.find(']') - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  bool literal = false;
  return p2pcore::IsPublicAddressText(host, &literal);
}

}  // namespace

lt::ip_filter LocalRangesFilter() {
  lt::ip_filter filter;
  static const std::array<uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static const std::array<uint8_t, 12> kCompatible = {};
  static const std::array<uint8_t, 12> kNat64 = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  for (const Range4& r : kLocal4) {
    filter.add_rule(lt::address_v4(r.first), lt::address_v4(r.last), lt::ip_filter::blocked);
    // Under the all-zero prefix the first IPv4 range also covers :: and ::1, which have no rule of
    // their own below.
    for (const auto* prefix : {&kMapped, &kCompatible, &kNat64})
      filter.add_rule(Embedded(*prefix, r.first), Embedded(*prefix, r.last), lt::ip_filter::blocked);
  }
  filter.add_rule(V6("fc00::"), V6("fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), lt::ip_filter::blocked);
  filter.add_rule(V6("fe80::"), V6("febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), lt::ip_filter::blocked);
  filter.add_rule(V6("ff00::"), V6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), lt::ip_filter::blocked);
  return filter;
}

std::string KeepPublic(lt::add_torrent_params& params) {
  const std::string refused = p2pcore::kLocalAddressRefused;
  for (const std::string& url : params.trackers)
    if (!LiteralIsPublic(url)) return "The tracker " + url + " " + refused;
  for (const std::string& url : params.url_seeds)
    if (!LiteralIsPublic(url)) return "The web seed " + url + " " + refused;
  for (const std::string& url : params.http_seeds)
    if (!LiteralIsPublic(url)) return "The web seed " + url + " " + refused;
  for (const lt::tcp::endpoint& peer : params.peers) {
    const lt::address a = peer.address();
    bool literal = false;
    if (!p2pcore::IsPublicAddressText(a.to_string(), &literal)) return "The peer " + a.to_string() + " " + refused;
  }
  for (const auto& node : params.dht_nodes)
    if (!p2pcore::HostIsPublic(node.first)) return "The DHT node " + node.first + " " + refused;
  if (params.ti) {
    for (const lt::announce_entry& tracker : params.ti->trackers())
      if (!LiteralIsPublic(tracker.url)) return "The tracker " + tracker.url + " " + refused;
    for (const lt::web_seed_entry& seed : params.ti->web_seeds())
      if (!LiteralIsPublic(seed.url)) return "The web seed " + seed.url + " " + refused;
    // The session adds a torrent file's nodes to its DHT, which no filter
    // watches; they cannot be taken out of the file.
    for (const auto& node : params.ti->nodes())
      if (!p2pcore::HostIsPublic(node.first)) return "The DHT node " + node.first + " " + refused;
  }
  // Reached only once every check has passed, so a refusal leaves the parameters as they were.
  params.peers.clear();
  params.dht_nodes.clear();
  params.flags |= lt::torrent_flags::apply_ip_filter | lt::torrent_flags::disable_lsd;
  return {};
}

void IgnoreIpFilter(lt::add_torrent_params& params) { params.flags &= ~lt::torrent_flags::apply_ip_filter; }

}  // namespace zenttorrent
