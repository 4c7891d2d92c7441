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
/// plug-in's threads; everything else on the alert thread, under mutex_.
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

  bool StartLocked(const StartRequest& request, IStreamHost* host);  // under mutex_; may throw
  // After a start of `host` threw (no memory, no thread for the session):
  // the start's refusal, or its stream's failure once it was kept. Under mutex_.
  bool Failed(IStreamHost* host) noexcept;
  bool EnsureSession(const StartRequest& request);  // under mutex_
  bool Add(const StartRequest& request, IStreamHost* host, lt::add_torrent_params params);  // under mutex_
  void StartPending(const lt::info_hash_t& hashes);  // under mutex_
  void CountPublic(int change);                      // under mutex_
  void Run();
  void Round(std::vector<lt::alert*>& alerts);  // under mutex_: one look at the alerts and the streams; may throw
  void Dispatch(lt::alert* alert);  // under mutex_
  void Tick();                      // under mutex_
  Stream* Find(const lt::torrent_handle& handle);
  void Fail(Stream& s, const std::string& text, bool beforeStart);
  // Fail, and when even that throws, the stream's end and removal alone.
  void FailAlways(Stream& s, const char* text) noexcept;
  bool Choose(Stream& s);
  void Remove(Stream& s);
  void Finish(std::list<Stream>::iterator it);
  void ReportBuffer(Stream& s);
  void Count(Stream& s);

  std::mutex mutex_;  // guards everything below; held while an alert is dispatched
  std::shared_ptr<CWriteLedger> ledger_;  // the session's disk writes
  std::unique_ptr<lt::session> session_;
  std::thread thread_;
  bool quit_ = false;
  void (*trace_)(const char* line) = nullptr;
  bool dht_ = false, lsd_ = false;  // switched on for the first stream that wants it
  int publicStreams_ = 0;  // web pages' torrents in the session: its IP filter is on while there are any
  std::list<Stream> streams_;
  std::list<Pending> pending_;
  CPieceMap::Clock::time_point lastFigures_{};
};

}  // namespace zenttorrent
