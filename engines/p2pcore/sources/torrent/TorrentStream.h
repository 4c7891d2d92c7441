// One torrent stream as the torrent module keeps it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <libtorrent/info_hash.hpp>
#include <libtorrent/sha1_hash.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>

#include "PieceMap.h"
#include "TorrentApi.h"

namespace zenttorrent {

/// The per-stream switches and periods, from its "bt_" properties; DHT and
/// local discovery only where the engine's settings allow them.
struct StreamSettings {
  explicit StreamSettings(const StartRequest& r);
  bool dht, lsd, keep;
  std::chrono::milliseconds readTimeout, peerTimeout;
  uint64_t quota;    // 0: the file's size
  std::string file;  // index or path; empty: the largest file
};

/// What a torrent's userdata points at: nothing, its value is the serial of
/// the stream (never dereferenced).
struct StreamTag;

/// One torrent stream, on the alert thread only.
struct Stream {
  Stream(IStreamHost* h, const StartRequest& r) : host(h), settings(r), request(r) {}
  IStreamHost* host;
  StreamSettings settings;
  StartRequest request;
  lt::info_hash_t hashes;
  // From async_add_torrent until libtorrent names the torrent (its
  // add_torrent_alert, or an alert before it): the handle is not known yet,
  // and the stream stays while an alert may still name it. The serial,
  // never reused, is the torrent's userdata.
  bool adding = false;
  uint64_t serial = 0;
  lt::torrent_handle handle;
  // The metadata: a .torrent file's from the start, a magnet's from the
  // first posted status that has it.
  std::shared_ptr<const lt::torrent_info> info;
  bool metadataChecked = false;
  std::shared_ptr<CPieceMap> map;
  CPieceMap::Clock::time_point started = CPieceMap::Clock::now();
  bool chosen = false;     // the file is playing
  bool peersSeen = false;  // a peer was connected once
  bool noPeersSaid = false;
  bool complete = false;
  bool finished = false;  // every wanted piece passed its check (perhaps not yet written)
  // libtorrent hashes a piece from the blocks it still holds for the disk,
  // so a piece passes its check (piece_finished_alert, and for the last one
  // torrent_finished_alert too) while its last writes may still be queued.
  // Passed pieces wait here until the ledger has seen each of their writes
  // done, and are asked after each batch of alerts and at each tick.
  std::vector<int> passed;
  lt::sha1_hash storageHash;  // the ledger's name for the torrent, once its file is chosen
  bool connecting = false;
  uint32_t trackerPhase = 0;
  // A round of announces: libtorrent announces from each listener (and for
  // each of a hybrid torrent's hashes) and answers each; the round fails
  // only when every one of them failed.
  std::set<std::string> announcing;
  bool roundOk = false;
  std::string roundError;
  bool roundErrorSkipped = false;  // the text is of a listener skipped as unreachable
  // "Buffer %d%%" for the first bytes: the last step said.
  int bufferSaid = -10;
  // Removal: asked, and when; a kept torrent's resume data is saved first.
  bool removing = false;
  bool saving = false;
  CPieceMap::Clock::time_point removedAt{};
  bool removed = false;  // libtorrent let go of the torrent
};

}  // namespace zenttorrent
