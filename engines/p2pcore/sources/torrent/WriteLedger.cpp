/*
 * Counts the block writes under way for each piece of a storage. Open starts a record, Began and
 * Ended update it, Settled reads it and Close drops it, all under one mutex. A write reported for
 * a storage without a record changes nothing.
 */
#include "WriteLedger.h"

#include <algorithm>

#include "platform/Mutex.h"

namespace zenttorrent {

void CWriteLedger::Open(lt::storage_index_t storage, const lt::sha1_hash& hash) {
  platform::CMutexLock lock(mutex_);
  // Dropping an earlier record of the same index keeps one record per index, so Find has a single
  // answer.
  torrents_.erase(std::remove_if(torrents_.begin(), torrents_.end(),
                                 [&](const Torrent& t) { return t.storage == storage; }),
                  torrents_.end());
  torrents_.push_back(Torrent{storage, hash, {}, {}});
}

void CWriteLedger::Close(lt::storage_index_t storage) {
  platform::CMutexLock lock(mutex_);
  torrents_.erase(std::remove_if(torrents_.begin(), torrents_.end(),
                                 [&](const Torrent& t) { return t.storage == storage; }),
                  torrents_.end());
}

CWriteLedger::Torrent* CWriteLedger::Find(lt::storage_index_t storage) {
  for (Torrent& t : torrents_)
    if (t.storage == storage) return &t;
  return nullptr;
}

void CWriteLedger::Began(lt::storage_index_t storage, lt::piece_index_t piece) {
  platform::CMutexLock lock(mutex_);
  if (Torrent* t = Find(storage)) ++t->pending[static_cast<int>(piece)];
}

void CWriteLedger::Ended(lt::storage_index_t storage, lt::piece_index_t piece, bool failed) {
  platform::CMutexLock lock(mutex_);
  Torrent* t = Find(storage);
  if (!t) return;
  const int p = static_cast<int>(piece);
  const auto it = t->pending.find(p);
  // The entry goes at zero because Settled looks only for the key: two writes begun count 2, then
  // 1, then nothing.
  if (it != t->pending.end() && --it->second <= 0) t->pending.erase(it);
  // Only the latest result counts: a success clears the piece's earlier failure.
  const auto bad = std::find(t->failed.begin(), t->failed.end(), p);
  if (failed && bad == t->failed.end()) t->failed.push_back(p);
  if (!failed && bad != t->failed.end()) t->failed.erase(bad);
}

bool CWriteLedger::Settled(const lt::sha1_hash& hash, int piece) {
  platform::CMutexLock lock(mutex_);
  // Newest first: where two storages share a hash, the older one is not consulted.
  for (auto t = torrents_.rbegin(); t != torrents_.rend(); ++t) {
    if (t->hash != hash) continue;
    return t->pending.count(piece) == 0 &&
           std::find(t->failed.begin(), t->failed.end(), piece) == t->failed.end();
  }
  // No storage of the torrent (it is being removed): nothing is known to be written.
  return false;
}

}  // namespace zenttorrent
