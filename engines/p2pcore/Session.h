// The shared state of one engine instance.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "EventQueue.h"
#include "RateMeter.h"
#include "cache/CacheFile.h"
#include "cache/RingBuffer.h"
#include "platform/Mutex.h"
#include "sources/http/Transfer.h"
#include "zentstream/p2pcore.h"

namespace p2pcore {

/// What an instance reads from its properties.
struct Settings {
  // A caller's "memorysize" above this is held to it: the ring is allocated
  // whole when the source answers.
  static constexpr size_t kMaxRingBytes = 64u << 20;
  size_t ringBytes = 4u << 20;  // "memorysize": the live relay's window
  uint32_t bufferSeconds = 2;   // "live_buffertime": the first seconds a player buffers
  uint32_t bitrate = 0;         // "vod_filebitrate", bits per second; 0 unknown
  uint64_t channelId = 0;       // "channeid"; 0: the locator's cid
  Timeouts timeouts = DefaultTimeouts();  // "http_connect_timeout_ms", "http_stall_timeout_ms"
  uint32_t maxPlayers = 32;  // "http_max_players": players served at once; more get 503
  // A source that is refused, answers 5xx or is cut short is tried again
  // after "http_retry_first_ms", doubling up to "http_retry_last_ms", at
  // most "http_retries" times (by default while the stream lives).
  std::chrono::milliseconds retryFirst{1000};
  std::chrono::milliseconds retryLast{30000};
  uint32_t retries = UINT32_MAX;
  std::chrono::milliseconds figuresPeriod{1000};  // "http_figures_ms": how often the figures are reported
  // How long a player that finds nothing to play yet is held before it
  // hears 503: the source's read time-out, "http_read_timeout_ms" for a
  // download, "bt_read_timeout_ms" (also the swarm's own) for a torrent.
  std::chrono::milliseconds readTimeout{30000};
  std::chrono::milliseconds swarmReadTimeout{30000};

  /// What a player buffers first, and again after a seek past the cache:
  /// its first seconds when the bitrate says how much they are.
  uint64_t BufferBytes() const { return bitrate ? uint64_t{bitrate} / 8 * bufferSeconds : 256 * 1024; }
};

/// What identifies the bytes a VOD stream serves, for players' conditional
/// requests: the origin's, as it sent them; empty when it sent none.
struct Validators {
  std::string etag;
  std::string lastModified;
};

/// Everything one instance's parts share: the instance itself (host
/// calls), the source (the download on its loop, or the swarm) and the play
/// server on its loop each hold a shared_ptr, so the session lives until
/// the last of them is gone, and nothing in it points back at the
/// instance. Figures are atomics or meters with locks of their own; `mutex_`
/// guards the settings, the content type, the validators and the stop hook; the mode is
/// published after what it makes valid (the ring, the cache size, the
/// content type), so a reader that sees it sees them.
class CLoop;
class CPlayServer;
class ISource;
class CEventDispatcher;

class CSession {
 public:
  enum class Mode : int {
    kPending,  // the source has not answered
    kVod,      // a source with a length, cached to the file
    kLive,     // a source without one, relayed from the ring
    kFailed,   // the source failed before it answered
  };

  CSession(zentcore::IEventNotify* notify, uint32_t streamId, CEventDispatcher& dispatcher);
  ~CSession();
  CSession(const CSession&) = delete;
  CSession& operator=(const CSession&) = delete;

  void SetProperties(const zentcore::PropertyMap& properties);
  Settings GetSettings();
  /// Fixes what the stream may reach as its properties say now: later
  /// properties change nothing of it. Called by Start.
  void FixReach() { reachFixed_ = true; }
  /// A web page's stream: it connects to public addresses only (NetReach.h).
  bool PublicOnly() const { return publicOnly_; }
  /// The channel id: the property, else the `cid` of `locator` texts.
  uint64_t ChannelId();
  void ReadLocator(const std::string& text);

  /// Ends everything: the source transfer, the players, the events. Never
  /// waits; the loops see it within a few milliseconds.
  void Stop();
  /// Has Stop run `hook` (on the thread that stops the session; it must not
  /// wait); false, and the hook never runs, when the session is stopped
  /// already (and `hook` is left as it was). One hook: a later one takes its
  /// place.
  bool OnStop(std::function<void()>&& hook);
  /// The hook is of no use any more (what it would stop has ended).
  void DropStopHook();
  bool Stopped() const { return stopped_; }
  const std::atomic<bool>* StopFlag() const { return &stopped_; }

  Mode GetMode() const { return mode_.load(std::memory_order_acquire); }
  void BecomeVod(uint64_t size, std::string contentType);
  void BecomeLive(size_t ringBytes, std::string contentType);
  /// The source is over: read to its end (ok) or not. Before an answer the
  /// mode becomes kFailed.
  void EndSource(bool ok);
  bool SourceEnded() const { return sourceEnded_; }
  bool SourceComplete() const { return sourceComplete_; }
  std::string ContentType();
  /// Before BecomeVod.
  void SetValidators(Validators validators);
  Validators GetValidators();
  /// How long a player is held for the source's first bytes (Settings).
  std::chrono::milliseconds ReadTimeout();

  CCacheFile& Cache() { return cache_; }
  CRingBuffer* Ring() { return ring_.get(); }  // set once the mode is kLive
  CEventQueue& Events() { return *events_; }

  CRateMeter& Down() { return down_; }
  CRateMeter& Up() { return up_; }
  std::atomic<uint32_t>& Players() { return players_; }
  /// A player's reply ended (in full, cut short, or refused); called before
  /// Players() counts it out.
  void PlayerEnded();
  /// For the host's idle rule: 0 while a player's reply is open, else the
  /// milliseconds since the last one ended; false before the first player.
  bool PlayerIdle(uint64_t* ms);

  /// A swarm source reports its own traffic with the peers (Shared: bytes
  /// up to them) and its connected peers; the figures the host reads are
  /// then those, not the players'.
  void BecomeSwarm() { swarm_ = true; }
  CRateMeter& Shared() { return shared_; }
  std::atomic<uint32_t>& SwarmPeers() { return swarmPeers_; }
  CRateMeter& UpMeter() { return swarm_ ? shared_ : up_; }
  uint32_t Peers() { return swarm_ ? swarmPeers_.load() : players_.load(); }
  /// The properties named "bt_": the swarm source's own.
  zentcore::PropertyMap TorrentProperties();
  std::string Folder();

  /// The share of the process's memory budget the stream holds for its
  /// live window: reserved at start, given back once the source shows it
  /// needs none (it has a length, or failed) and when the session goes.
  bool ReserveMemory(uint64_t bytes);
  void GiveBackMemory();

  /// Gives the session its source and starts it; false when it cannot start.
  bool SetSource(std::unique_ptr<ISource> source);
  /// A player asks for bytes past the cache (from the loop, or a reader's
  /// thread).
  void Want(uint64_t offset);
  /// The source fetches from where Want says (an HTTP origin that takes
  /// ranges), rather than only in order.
  void SetSeekable(bool seekable) { seekable_ = seekable; }
  bool Seekable() const { return seekable_; }

  /// The loop and the play server on it, before any thread of the session
  /// starts; WakeServer has the server look at its players on the loop.
  void Attach(CLoop* loop, std::weak_ptr<CPlayServer> server);
  /// While the source waits to be tried again: when the next try comes
  /// (players that find nothing cached hear when to ask again); zero
  /// otherwise.
  void SetRetryAt(std::chrono::steady_clock::time_point at);
  std::chrono::steady_clock::time_point RetryAt() const { return retryAt_; }
  CLoop* Loop() const { return loop_; }
  void WakeServer();
  void ClearWake() { wakePending_ = false; }

  /// The private folder (0700 under $TMPDIR) and the cache file in it.
  /// The folder goes with the session at the latest; RemoveFolder may come
  /// sooner, from any thread, any number of times.
  bool MakeFolder();
  void RemoveFolder();

 private:
  const std::shared_ptr<CEventQueue> events_;
  std::atomic<bool> stopped_{false};
  std::atomic<Mode> mode_{Mode::kPending};
  std::atomic<bool> reachFixed_{false};
  std::atomic<bool> publicOnly_{false};  // set before reachFixed_ only
  std::atomic<bool> sourceEnded_{false};
  std::atomic<bool> sourceComplete_{false};
  std::atomic<bool> seekable_{false};

  platform::CMutex mutex_;
  Settings settings_ GUARDED_BY(mutex_);
  uint64_t locatorCid_ GUARDED_BY(mutex_) = 0;
  std::string contentType_ GUARDED_BY(mutex_);
  Validators validators_ GUARDED_BY(mutex_);

  CCacheFile cache_;
  std::unique_ptr<CRingBuffer> ring_;
  CRateMeter down_, up_;
  std::atomic<uint32_t> players_{0};
  std::atomic<int64_t> playerEndedMs_{-1};  // steady clock; -1: none yet
  std::atomic<bool> swarm_{false};
  CRateMeter shared_;
  std::atomic<uint32_t> swarmPeers_{0};
  zentcore::PropertyMap torrent_ GUARDED_BY(mutex_);
  std::function<void()> stopHook_ GUARDED_BY(mutex_);

  std::atomic<uint64_t> reserved_{0};
  std::unique_ptr<ISource> source_;  // set once, before the players come
  std::atomic<std::chrono::steady_clock::time_point> retryAt_{};
  CLoop* loop_ = nullptr;
  std::weak_ptr<CPlayServer> server_;
  std::atomic<bool> wakePending_{false};
  platform::CMutex folderMutex_;
  std::string folder_ GUARDED_BY(folderMutex_);
  std::string cachePath_ GUARDED_BY(folderMutex_);
};

}  // namespace p2pcore
