// A web page's torrent: what it may reach, in libtorrent's terms.
#pragma once

#include <string>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/ip_filter.hpp>

namespace zenttorrent {

/// The local and private ranges of NetReach.h as an IP filter that blocks
/// them (with the IPv4-mapped, -compatible and NAT64 forms of the IPv4 ones).
lt::ip_filter LocalRangesFilter();

/// Readies a restricted stream's torrent: empty when it may start, else why
/// not (a tracker, web seed, DHT node or `x.pe` peer named by a local or
/// private address; DHT nodes are resolved, tracker and seed names are left
/// to the IP filter, which judges what they resolve to). The magnet's peers
/// and DHT nodes are dropped, and the torrent carries the IP filter and no
/// local discovery (every peer that finds would be a local one).
std::string KeepPublic(lt::add_torrent_params& params);

/// An unrestricted stream's torrent ignores the session's IP filter.
void IgnoreIpFilter(lt::add_torrent_params& params);

}  // namespace zenttorrent
