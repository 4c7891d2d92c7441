// The VOD cache of one instance.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "cache/RangeSet.h"
#include "platform/Mutex.h"
#include "sources/torrent/TorrentApi.h"

namespace p2pcore {

/// The source's bytes in a file of the instance's private folder: written
/// at any offset by one thread (the download's writing loop), read at any
/// offset by the play server (through Fd) and by VOD file readers while the
/// download goes on. What is there is a set of ranges (a download that
/// moved to a player's seek leaves a hole behind it, filled later). The
/// file holds only bytes that arrived, within a budget (SetBudget): what the
/// source announces reserves nothing, and a byte written twice counts once.
/// A local source's own file takes the cache file's place (Adopt). The
/// counters are atomics; `ranges_` is guarded by `rangesMutex_` (taken
/// inside `mutex_`, never around it); `mutex_` pairs with `grown_` for
/// readers that wait for bytes still to come.
class CCacheFile {
 public:
  CCacheFile() = default;
  CCacheFile(const CCacheFile&) = delete;
  CCacheFile& operator=(const CCacheFile&) = delete;
  ~CCacheFile();

  /// Creates the file (0600, never through a link); false when it cannot.
  bool Create(const std::string& path);
  int Fd() const { return fd_; }

  /// Bounds what the cache takes of its file system, before the first
  /// write: at most `quota` bytes, and never so many that less than
  /// `reserve` stays free. Unset, the reserve is 256 MiB or a twentieth of
  /// the file system, whichever is less, and the quota is the free space now
  /// less the reserve.
  void SetBudget(std::optional<uint64_t> quota, std::optional<uint64_t> reserve);
  uint64_t Quota() const { return quota_; }

  /// The length the source announced.
  void SetSize(uint64_t size);
  uint64_t Size() const { return size_; }
  /// Bytes there, wherever they are.
  uint64_t Downloaded() const { return downloaded_; }

  /// Writes bytes of the source at `at`; false when the disk or the budget
  /// refuses them (Refused says so from then on).
  bool WriteAt(uint64_t at, const char* data, size_t size);
  /// The first byte not there at or after `from`, wrapping round to 0 (the
  /// size when all is there); `*end` takes where that hole ends.
  uint64_t Gap(uint64_t from, uint64_t* end) const;
  /// Whether the byte before `at` is there (or `at` is 0): a reader that
  /// finds nothing at `at` then waits at the edge of what is coming, not in
  /// a hole of its own.
  bool Reaches(uint64_t at) const;
  bool Refused() const { return refused_; }
  /// Serves `fd` (a regular file of `size` bytes, now the cache's to close)
  /// in place of the cache file: all of it is there at once. Before the
  /// mode that lets readers in is published.
  void Adopt(int fd, uint64_t size);
  /// The same for a swarm's file, whose pieces come in any order: `map`
  /// says what is there; Grew says how much.
  void AdoptPieces(int fd, uint64_t size, std::shared_ptr<zenttorrent::IPieceMap> map);
  void Grew(uint64_t downloaded);
  bool Sparse() const { return map_.load(std::memory_order_acquire) != nullptr; }
  /// Bytes there from `at` on, without a gap.
  uint64_t Have(uint64_t at) const;
  /// A reader (a player, a VOD reader) reads at `at`: a swarm fetches the
  /// pieces from there first. False once it has waited past the swarm's
  /// read time-out. Leave: the reader is gone.
  bool Want(const void* reader, uint64_t at);
  void Leave(const void* reader);

  /// No more bytes will come (the download ended, failed or was stopped).
  void End();
  bool Ended() const { return ended_; }

  /// Copies up to `size` bytes at `at`, waiting up to `wait` for the first
  /// of them to arrive. Returns the bytes copied; 0 when none are there yet;
  /// -1 when none ever will be (past the end, or the download is over).
  int64_t Read(uint64_t at, void* out, size_t size, std::chrono::milliseconds wait);

 private:
  bool Write(uint64_t at, const char* data, size_t size);  // WriteAt's work

  std::atomic<int> fd_{-1};
  uint64_t quota_ = UINT64_MAX;  // set by SetBudget before any write
  uint64_t reserve_ = 0;         // set by SetBudget before any write
  uint64_t room_ = 0;            // the writer's: bytes it may write before it looks again
  std::atomic<uint64_t> size_{0};
  std::atomic<uint64_t> downloaded_{0};
  std::atomic<bool> ended_{false};
  std::atomic<bool> refused_{false};
  std::shared_ptr<zenttorrent::IPieceMap> mapOwner_;  // set once, before map_
  std::atomic<zenttorrent::IPieceMap*> map_{nullptr};
  mutable platform::CMutex rangesMutex_;
  CRangeSet ranges_ GUARDED_BY(rangesMutex_);
  std::mutex mutex_;
  std::condition_variable grown_;
};

}  // namespace p2pcore
