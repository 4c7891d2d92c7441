// How many disk and hashing threads the torrent session runs: the module's
// settings (SessionQueues.h) and the plug-in's count of the address space
// the module takes before it is loaded (TorrentSource.cpp).
#pragma once

namespace zenttorrent {

/// libtorrent starts these on its own threads as the torrents need them,
/// where a thread that cannot be had ends the process: their stacks are
/// counted before the module is loaded.
constexpr int kSessionDiskThreads = 8;
constexpr int kSessionHashThreads = 4;

}  // namespace zenttorrent
