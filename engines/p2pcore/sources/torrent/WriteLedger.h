// What libtorrent still has on its way to the files: the disk writes it
// has asked for and not yet seen done, per torrent and piece.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include <libtorrent/sha1_hash.hpp>
#include <libtorrent/storage_defs.hpp>
#include <libtorrent/units.hpp>

#include "platform/Mutex.h"

namespace zenttorrent {

/// One per session, shared by the session's disk I/O (which records each
/// block write as libtorrent asks for it and as its job completes, on the
/// network thread) and the module's alert thread (which asks whether a
/// piece that passed its check is in the file yet). A write's job has
/// completed once its bytes are in the file's pages (the mmap disk I/O
/// copies them into a shared mapping of the file, or pwrites them), so a
/// read of the file sees them from then on, flushed to the disk or not.
class CWriteLedger {
 public:
  /// A torrent's storage, by the info-hash its storage was made with
  /// (libtorrent's best one); a later storage of the same hash comes first.
  void Open(lt::storage_index_t storage, const lt::sha1_hash& hash);
  void Close(lt::storage_index_t storage);
  /// A block write of `piece` was asked for, and its job has completed.
  void Began(lt::storage_index_t storage, lt::piece_index_t piece);
  void Ended(lt::storage_index_t storage, lt::piece_index_t piece, bool failed);
  /// No write of the piece is on its way, and the last that ended did not
  /// fail. Asked after libtorrent said the piece passed: every block write
  /// of a piece is asked for before the piece can pass, so then this means
  /// all of them are in the file.
  bool Settled(const lt::sha1_hash& hash, int piece);

 private:
  struct Torrent {
    lt::storage_index_t storage;
    lt::sha1_hash hash;
    std::map<int, int> pending;  // piece: writes asked for, not yet done
    std::vector<int> failed;     // pieces whose last write failed
  };
  Torrent* Find(lt::storage_index_t storage) EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  platform::CMutex mutex_;
  std::vector<Torrent> torrents_ GUARDED_BY(mutex_);  // the newest last
};

}  // namespace zenttorrent
