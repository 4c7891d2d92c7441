// The boundary between the plug-in and its torrent module, a library of
// its own (libtorrent's weight stays out of a plug-in that plays no
// torrent) loaded when the first torrent starts. Pure interfaces only: the
// plug-in's symbols are hidden, so each side reaches the other through
// these virtual calls alone. Both sides are built together.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zentstream/p2pcore.h"

namespace zenttorrent {

constexpr uint32_t kApiVersion = 3;

/// What shapes the one session all torrent streams share: the machine's
/// owner's (the engine's settings), never a stream's properties. Taken
/// from the start that makes the session; `dht` and `lsd` from each start.
struct SessionSettings {
  /// Addresses or interface names to listen on, each at the listen port.
  std::vector<std::string> interfaces{"0.0.0.0"};
  /// The listen ports tried in turn; 0 and 0: the first torrent's range.
  uint16_t portLow = 0, portHigh = 0;
  bool utp = true;          // uTP beside TCP
  bool peersPerIp = false;  // several peers behind one address
  bool tracePeers = false;  // every peer's news in the trace
  bool dht = true, lsd = true;  // a stream may still turn them off for itself
  /// How long the session outlives its last torrent before it and its
  /// threads go (what libtorrent holds goes with them).
  uint32_t idleReleaseMs = 60000;
  /// Settings that did not parse and gave way to their defaults, as
  /// "name=value", for the trace.
  std::vector<std::string> refused;
};

/// What is there of the played file, asked by the play server (on its loop)
/// and by VOD file readers (on theirs) while the pieces come in any order.
class IPieceMap {
 public:
  virtual ~IPieceMap() = default;
  /// Bytes there from `at` on, without a gap.
  virtual uint64_t Have(uint64_t at) = 0;
  /// `reader` reads at `at` now: the pieces from there get deadlines. False
  /// once it has waited for a missing piece longer than the read time-out.
  virtual bool Want(const void* reader, uint64_t at) = 0;
  /// The reader is gone.
  virtual void Leave(const void* reader) = 0;
};

/// What a torrent stream tells the instance that plays it. Called on the
/// module's alert thread only, up to Release.
class IStreamHost {
 public:
  /// A phase of the host's table (1 to 9), with the buffer percentage.
  virtual void Phase(uint32_t phase, uint32_t percent = 0) = 0;
  virtual void StartResult(bool ok) = 0;
  /// A text for the player.
  virtual void Text(const std::string& text) = 0;
  /// The played file is chosen: `path` (inside the stream's folder, made
  /// by the module) of `size` bytes; false when the stream cannot play it.
  virtual bool FileChosen(const std::string& path, uint64_t size, std::shared_ptr<IPieceMap> map) = 0;
  /// `downloaded` bytes of the file are there now.
  virtual void Grew(uint64_t downloaded) = 0;
  /// The swarm's figures: payload totals and connected peers.
  virtual void Figures(uint64_t down, uint64_t up, uint32_t peers) = 0;
  /// Nothing plays yet and no peer came: players hear when to ask again.
  virtual void NoPeers(uint32_t retryMs) = 0;
  /// The file is all there (the stream seeds on), or it never will be.
  virtual void Ended(bool complete) = 0;
  /// The play server should look at its players (read time-outs).
  virtual void Wake() = 0;
  virtual bool Stopped() = 0;
  /// The module will not call again.
  virtual void Release() = 0;

 protected:
  ~IStreamHost() = default;
};

/// One torrent to start.
struct StartRequest {
  std::string magnet;     // a magnet URL, or
  std::string metainfo;   // the bytes of a .torrent file
  std::string folder;     // the stream's private folder: every file goes below it
  // Where kept torrents (bt_keep=1) live instead, one folder and one resume
  // file per info-hash, so that a later stream of the torrent finds them.
  std::string keptRoot;
  uint16_t portLow = 0;   // the start record's port range: the listen ports unless the settings name some
  uint16_t portHigh = 0;
  SessionSettings session;           // the engine's settings, for the session
  zentcore::PropertyMap properties;  // the stream's "bt_" properties
  uint32_t bitrate = 0;         // bits per second; 0: unknown
  uint64_t bufferBytes = 0;     // what a player buffers first
  uint64_t quota = UINT64_MAX;  // what the machine lets one stream's cache hold
  void (*trace)(const char* line) = nullptr;  // the plug-in's trace, for the session's news
  // A web page's stream: its trackers, web seeds, DHT nodes and peers must
  // be public addresses (NetReach.h); libtorrent's IP filter keeps it so.
  bool publicOnly = false;
};

class IModule {
 public:
  /// Adds the torrent; the host hears of it from then on. False (and the
  /// host released, with a text) when it cannot be added.
  virtual bool Start(const StartRequest& request, IStreamHost* host) = 0;
  /// Ends every torrent and the session; waits for the module's threads.
  virtual void Shutdown() = 0;

 protected:
  ~IModule() = default;
};

/// The module's one export.
using GetModule_t = IModule* (*)(uint32_t version);
constexpr const char* kGetModule = "ZentTorrentModule";

}  // namespace zenttorrent
