// Torrent streams: how they are recognised, and their start through the
// torrent module, which is loaded when the first one starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "sources/http/Source.h"

namespace p2pcore {

class CSession;

/// The largest .torrent file a stream takes in.
constexpr size_t kMaxTorrentFile = 8u << 20;

/// A magnet link, in any case.
bool IsMagnetUrl(const std::string& url);
/// Whether a body that begins with these bytes is a .torrent file: a
/// bencoded dictionary whose first key is one of a metainfo file's.
bool LooksLikeTorrent(const char* data, size_t size);

/// The source of a magnet link: its torrent, started through the module.
/// Players' places reach the swarm through the cache's piece map, so
/// Want has nothing to do.
std::unique_ptr<ISource> MakeTorrentSource(std::shared_ptr<CSession> session, SourcePlan plan);

/// Starts the stream's torrent from a magnet link or the bytes of a
/// .torrent file; from then on the torrent module feeds the session. A
/// failure (the module missing, too little address space to load it, no
/// memory) is the stream's events and the source's end; false then, when
/// it is known at once. Never throws.
bool StartTorrent(const std::shared_ptr<CSession>& session, std::string magnet, std::string metainfo,
                  uint16_t portLow, uint16_t portHigh);

}  // namespace p2pcore
