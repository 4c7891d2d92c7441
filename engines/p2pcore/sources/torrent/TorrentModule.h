// The torrent module: one libtorrent session for the process, made when the
// first torrent starts, and one thread that takes its alerts and hands them
// to the streams. The session's side is TorrentModule.cpp, the alerts' side
// TorrentAlerts.cpp.
#pragma once

#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert.hpp>
#include <libtorrent/session.hpp>

#include "TorrentApi.h"
#include "TorrentStream.h"
#include "WriteLedger.h"
#include "platform/Mutex.h"

namespace zenttorrent {

// What hostile metadata may cost at most, where both sides check it.
inline constexpr int kMaxInfoBytes = 4 << 20;  // the info dictionary, also from peers
inline constexpr int kMaxPieceBytes = 16 << 20;
// Short enough for a string's own room: told when memory runs out.
inline constexpr char kNoMemory[] = "Out of memory";

// A start that waited and is not wanted any more.
void Drop(IStreamHost* host);
std::string HashText(const lt::info_hash_t& hashes);

/// The module, one per process (never destroyed). Start runs on the
/// plug-in's threads; everything else on the alert thread, under mutex_
/// (which guards the session and the streams).
class CModule final : public IModule {
 public:
  bool Start(const StartRequest& request, IStreamHost* host) override;
  void Shutdown() override;

 private:
  /// A start that waits for the stream before it with the same torrent to
  /// be gone: one session holds a torrent once.
  struct Pending {
    StartRequest request;
    IStreamHost* host;
    lt::add_torrent_params params;
  };

  bool StartLocked(const StartRequest& request, IStreamHost* host) EXCLUSIVE_LOCKS_REQUIRED(mutex_);  // may throw
  // After a start of `host` threw (no memory, no thread for the session):
  // the start's refusal, or its stream's failure once it was kept.
  bool Failed(IStreamHost* host) noexcept EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  bool EnsureSession(const StartRequest& request) EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  bool Add(const StartRequest& request, IStreamHost* host, lt::add_torrent_params params)
      EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void StartPending(const lt::info_hash_t& hashes) EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void CountPublic(int change) EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void Run();
  // One look at the alerts and the streams; may throw.
  void Round(std::vector<lt::alert*>& alerts) EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void Dispatch(lt::alert* alert) EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void Tick() EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  Stream* Find(const lt::torrent_handle& handle) EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void Fail(Stream& s, const std::string& text, bool beforeStart) EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Fail, and when even that throws, the stream's end and removal alone.
  void FailAlways(Stream& s, const char* text) noexcept EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  bool Choose(Stream& s) EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void Remove(Stream& s) EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void Finish(std::list<Stream>::iterator it) EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void ReportBuffer(Stream& s) EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void Count(Stream& s) EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  platform::CMutex mutex_;  // held while an alert is dispatched
  std::shared_ptr<CWriteLedger> ledger_ GUARDED_BY(mutex_);  // the session's disk writes
  std::unique_ptr<lt::session> session_ GUARDED_BY(mutex_);
  std::thread thread_;
  bool quit_ GUARDED_BY(mutex_) = false;
  void (*trace_)(const char* line) = nullptr;
  // Switched on for the first stream that wants it.
  bool dht_ GUARDED_BY(mutex_) = false, lsd_ GUARDED_BY(mutex_) = false;
  // Web pages' torrents in the session: its IP filter is on while there are any.
  int publicStreams_ GUARDED_BY(mutex_) = 0;
  std::list<Stream> streams_ GUARDED_BY(mutex_);
  std::list<Pending> pending_ GUARDED_BY(mutex_);
  CPieceMap::Clock::time_point lastFigures_ GUARDED_BY(mutex_){};
};

}  // namespace zenttorrent
