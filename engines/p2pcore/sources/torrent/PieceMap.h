// The piece map of a torrent stream's played file.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <libtorrent/file_storage.hpp>
#include <libtorrent/torrent_handle.hpp>

#include "TorrentApi.h"
#include "platform/Mutex.h"

namespace zenttorrent {

/// What is there of the played file and where its readers are; one per
/// stream once its file is chosen. The alert thread marks pieces; the play
/// server's loop and VOD readers ask. Every member is safe from any thread.
///
/// The pieces each reader needs next (its window) get libtorrent deadlines,
/// nearest first, which makes them time-critical and of top priority;
/// everything else stays in libtorrent's rarest-first order. Before any
/// reader comes, the window is the player's first bytes. When a window
/// moves away from pieces it asked for (a seek, a reader gone), every
/// deadline is cleared and the windows asked anew: libtorrent then cancels
/// the requests out for anything else, so the new window comes next.
class CPieceMap final : public IPieceMap {
 public:
  using Clock = std::chrono::steady_clock;

  /// `firstBytes`: what a player buffers first, asked for before any reader.
  CPieceMap(lt::torrent_handle handle, const lt::file_storage& files, lt::file_index_t file, uint32_t bitrate,
            uint64_t firstBytes, std::chrono::milliseconds readTimeout);

  uint64_t Size() const { return size_; }

  /// The file's pieces not yet there.
  std::vector<int> Missing();

  /// A piece passed its check; the file's bytes there now, or nullopt when
  /// the piece is not the file's.
  std::optional<uint64_t> Finished(int piece);

  uint64_t Have(uint64_t at) override;
  bool Want(const void* reader, uint64_t at) override;
  void Leave(const void* reader) override;

  /// The torrent's file priorities took effect, which libtorrent applies
  /// to every piece, deadlines or not: they are asked for again.
  void Reask();

  /// Whether a reader waits for a piece (its time-out is looked at when
  /// the play server next looks).
  bool Waiting();

 private:
  struct Reader {
    bool known = false;
    int piece = 0;
    std::optional<Clock::time_point> waitingSince;
  };

  int PieceOf(uint64_t at) const { return static_cast<int>((offset_ + std::min(at, size_)) / pieceBytes_); }
  int LastPiece() const EXCLUSIVE_LOCKS_REQUIRED(mutex_) { return firstPiece_ + static_cast<int>(have_.size()) - 1; }
  bool HasPiece(int piece) const EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    const int i = piece - firstPiece_;
    return i >= 0 && i < static_cast<int>(have_.size()) && have_[static_cast<size_t>(i)];
  }
  uint64_t Overlap(int piece) const;
  uint64_t HaveLocked(uint64_t at) const EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // How many pieces a reader's window spans: its next seconds at the
  // bitrate, and at least what the swarm's request queues hold twice over
  // (a reader faster than the swarm then gets the pieces in its order).
  int WindowPieces() const EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  struct Asked {
    int deadline;  // ms from when it was asked
    lt::download_priority_t level;
  };
  // The windows' missing pieces, each one's deadline from now and level.
  std::map<int, Asked> Windows() const EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Adds the window of `count` missing pieces from `from` to `wanted`.
  void AddWindow(std::map<int, Asked>& wanted, int from, int count) const EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Whether a window holds `piece`, or a reader may soon reach it.
  bool Held(const std::map<int, Asked>& wanted, int piece, int reach) const EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Asks libtorrent for what the windows need now.
  void Ask() EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Drops every deadline of ours, so that what is asked next starts afresh.
  void Forget() EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // A handle whose torrent was removed throws; the stream is ending then.
  template <typename F>
  static void Call(F&& f) {
    try {
      f();
    } catch (...) {
    }
  }

  const lt::torrent_handle handle_;
  const uint64_t offset_, size_, pieceBytes_;
  const int firstPiece_;
  const uint32_t bitrate_;
  const int openingPieces_;  // the first bytes' pieces
  const std::chrono::milliseconds readTimeout_;
  platform::CMutex mutex_;
  std::vector<bool> have_ GUARDED_BY(mutex_);  // from the file's first piece on
  uint64_t downloaded_ GUARDED_BY(mutex_) = 0;
  std::map<const void*, Reader> readers_ GUARDED_BY(mutex_);
  bool opening_ GUARDED_BY(mutex_) = true;  // no reader came yet
  std::map<int, Asked> asked_ GUARDED_BY(mutex_);  // pieces with a deadline of ours, not yet there
  // The swarm's rate into the file, from the pieces' news.
  double rate_ GUARDED_BY(mutex_) = 0;  // bytes per second
  Clock::time_point sampledAt_ GUARDED_BY(mutex_){};
  uint64_t sampledBytes_ GUARDED_BY(mutex_) = 0;
};

}  // namespace zenttorrent
