// What a torrent's metadata may hold before a stream trusts it.
#pragma once

#include <string>

#include <libtorrent/torrent_info.hpp>

namespace zenttorrent {

/// Empty when the metadata is acceptable, else why not: an info dictionary
/// over `maxInfoBytes`, pieces over `maxPieceBytes`, a file whose path has
/// more than 64 elements, or a file name (as the metadata spells it, before
/// libtorrent's own clean-up) that is absolute, holds a separator, or is "."
/// or "..".
std::string CheckMetadata(const lt::torrent_info& info, int maxInfoBytes, int maxPieceBytes);

}  // namespace zenttorrent
