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
class CPieceMap final : public IPieceMap {
 public:
  using Clock = std::chrono::steady_clock;

  CPieceMap(lt::torrent_handle handle, const lt::file_storage& files, lt::file_index_t file, uint32_t bitrate,
            std::chrono::milliseconds readTimeout, bool sequential);

  uint64_t Size() const { return size_; }

  /// The file's pieces not yet there.
  std::vector<int> Missing();

  /// A piece passed its check; the file's bytes there now, or nullopt when
  /// the piece is not the file's.
  std::optional<uint64_t> Finished(int piece);

  uint64_t Have(uint64_t at) override;
  bool Want(const void* reader, uint64_t at) override;
  void Leave(const void* reader) override;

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
  bool HasPiece(int piece) const EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    const int i = piece - firstPiece_;
    return i >= 0 && i < static_cast<int>(have_.size()) && have_[static_cast<size_t>(i)];
  }
  uint64_t Overlap(int piece) const;
  uint64_t HaveLocked(uint64_t at) const EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  int WindowPieces() const;
  // Each missing piece of the window is due when the player will have
  // played the ones before it. The first `skip` have theirs already.
  void SetDeadlines(int from, int skip = 0) EXCLUSIVE_LOCKS_REQUIRED(mutex_);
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
  const std::chrono::milliseconds readTimeout_;
  const bool sequential_;
  platform::CMutex mutex_;
  std::vector<bool> have_ GUARDED_BY(mutex_);  // from the file's first piece on
  uint64_t downloaded_ GUARDED_BY(mutex_) = 0;
  std::map<const void*, Reader> readers_ GUARDED_BY(mutex_);
};

}  // namespace zenttorrent
