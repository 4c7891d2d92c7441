// The torrent module: one libtorrent session for the process, made when the
// first torrent starts and let go a while after the last one stopped, and
// one thread that takes its alerts and hands them to the streams. The
// session's side is TorrentModule.cpp, the alerts' side TorrentAlerts.cpp.
#pragma once

#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_status.hpp>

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
/// (which guards the session and the streams). Nothing under mutex_ waits
/// for libtorrent's network thread: torrents are added with
/// async_add_torrent, and their status comes in posted state updates. The
/// alert thread ends itself, and lets the session go, once no torrent has
/// been there for the session's idle period; the next start joins it and
/// makes a new session.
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
  // libtorrent has added the stream's torrent, or failed to.
  void Added(Stream& s, const lt::torrent_handle& handle, const lt::error_code& error) EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // A kept torrent's resume data: read into `params` at its start, written at its stop.
  void Resume(const StartRequest& request, lt::add_torrent_params& params);
  void SaveResume(Stream& s, const lt::add_torrent_params& params) EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // A removed stream's torrent leaves the session: a kept one's resume
  // data is asked first, and LetGo removes it once that came.
  void Leave(Stream& s) EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void LetGo(Stream& s) EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The metadata is there (a .torrent file's, or a magnet's once it came):
  // checked, and the file chosen.
  void Metadata(Stream& s) EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // A posted status: the totals, and pieces whose news may have been missed.
  void Status(Stream& s, const lt::torrent_status& st) EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void PostUpdates() EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void Tracker(Stream& s, const lt::alert* a) EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void StartPending(const lt::info_hash_t& hashes) EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void CountPublic(int change) EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Whether a stream still waits for its add or its resume data.
  bool Saving() const EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void Run();
  // Whether the session has had no torrent for its idle period.
  bool Idle(CPieceMap::Clock::time_point now) EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // One look at the alerts and the streams; may throw.
  void Round(std::vector<lt::alert*>& alerts) EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void Dispatch(lt::alert* alert) EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void Tick() EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The stream of an alert's torrent: by its handle, or by the serial in
  // its userdata while libtorrent is adding it (its first alerts may come
  // before the add_torrent_alert).
  Stream* Find(const lt::torrent_handle& handle) EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  Stream* Adding(const lt::client_data_t& userdata) EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // A stream whose add_torrent_alert is lost: found by its hashes.
  void FindAdded() EXCLUSIVE_LOCKS_REQUIRED(mutex_);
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
  // Joined by Shutdown (taken out under mutex_), or by the start after an
  // idle release.
  std::thread thread_ GUARDED_BY(mutex_);
  bool quit_ GUARDED_BY(mutex_) = false;
  std::chrono::milliseconds idleRelease_ GUARDED_BY(mutex_){};
  std::optional<CPieceMap::Clock::time_point> idleSince_ GUARDED_BY(mutex_);
  void (*trace_)(const char* line) = nullptr;
  // Switched on for the first stream that wants it.
  bool dht_ GUARDED_BY(mutex_) = false, lsd_ GUARDED_BY(mutex_) = false;
  // Web pages' torrents in the session: its IP filter is on while there are any.
  int publicStreams_ GUARDED_BY(mutex_) = 0;
  std::list<Stream> streams_ GUARDED_BY(mutex_);
  // The streams libtorrent knows, by handle; and those it is still adding.
  std::unordered_map<lt::torrent_handle, Stream*> byHandle_ GUARDED_BY(mutex_);
  std::unordered_map<uint64_t, Stream*> adding_ GUARDED_BY(mutex_);  // by serial
  uint64_t serials_ GUARDED_BY(mutex_) = 0;
  std::list<Pending> pending_ GUARDED_BY(mutex_);
  CPieceMap::Clock::time_point lastFigures_ GUARDED_BY(mutex_){};
};

}  // namespace zenttorrent
