// The stream object: one engine instance per started stream, the per-stream
// state queues fed by engine events, and the check-timer loop.
#pragma once

#include <atomic>
#include <boost/thread/thread.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/Com.h"
#include "platform/ConnectionPoint.h"
#include "platform/Module.h"
#include "platform/Mutex.h"
#include "platform/RecursiveMutex.h"
#include "platform/System.h"
#include "stream/ZentStreamLib.h"
#include "update/Update.h"
#include "update/UpdateOrigins.h"
#include "zentstream/p2pcore.h"

struct event_base;
struct event;

/// `CZentStreamSvr` is the class ZentStreamSvr: every COM client gets one of
/// its own, and the SOAP server shares one among its workers. Stream ids are
/// numbered per object.
///
/// Threads: callers of IZentStreamSvr (any number at once), the engine's own
/// threads through IEventNotify, and one check-timer thread per object.
/// `streamLock_` guards the stream table, the state queue and the codec
/// waiters; `postLock_` guards the post queue; the two are never held
/// together. Engine instance calls are made with `streamLock_` held, except
/// during a start (Init, SetProperties, Start run unlocked).
///
/// Lifetime: made by Create with one reference; the last Release stops and
/// releases every engine instance and waits for the check-timer thread. Every
/// live object is listed process-wide (under a lock of its own, taken before
/// `streamLock_`) so that the end of the process can release every stream.
class CZentStreamSvr final : public IZentStreamSvr,
                             public IConnectionPointContainer,
                             public zentcore::IEventNotify {
 public:
  /// Periods of the check-timer loop; tests shorten them, the service keeps
  /// the defaults.
  struct Options {
    std::string enginePath;  // empty: p2pcore.so beside the executable
    std::chrono::milliseconds checkPeriod{std::chrono::seconds(60)};
    std::chrono::milliseconds idleLimit{std::chrono::seconds(30)};
    std::chrono::milliseconds postDelay{std::chrono::seconds(2)};
    // An idle check that fires more than this past its due time (on the
    // boot clock, which counts suspend and SIGSTOP) ran after the process or
    // the machine was held up: the players' polls may still be waiting
    // unread, so it judges no stream and counts every stream as polled, and
    // the next check judges them. A second, the idle rule's own granularity,
    // and well above the loop's scheduling delays.
    std::chrono::milliseconds lateCheck{std::chrono::seconds(1)};
    // The wall clock of last-access times and the idle rule.
    platform::SystemTime (*clock)() = &platform::GetSystemTime;
    // The updater's settings; its engine path follows enginePath.
    CUpdate::Options update;
    // URL prefixes that CheckSetupVersion and DownloadCodecs accept; unset:
    // the update settings (ReadUpdateOrigins).
    std::optional<std::vector<std::string>> updateOrigins;
  };

  /// A new object with one reference, its check-timer loop started; null when
  /// memory runs out. Without options: the default periods, unless
  /// $ZENTSTREAM_CHECK_PERIOD_MS or $ZENTSTREAM_IDLE_LIMIT_MS shorten them
  /// (for tests that run the service itself).
  static CZentStreamSvr* Create();
  static CZentStreamSvr* Create(const Options& options);

  // IUnknown
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // IZentStreamSvr
  HRESULT StartStream(BSTR bsNat, BSTR bsCGI, BSTR bsAction, BSTR bsStun, ULONG ulPortRange, BSTR bsMovieURL,
                      const uint8_t* lpPropertiesData, ULONG ulSize, ULONG* pulStreamID) override;
  HRESULT StopStream(ULONG ulStreamID) override;
  HRESULT GetStreamURL(ULONG ulStreamID, BSTR* bsStreamURL) override;
  HRESULT GetStreamState(ULONG ulStreamID, ULONG* ulState, BSTR* bsStateDesc,
                         VARIANT_BOOL* vbHaveMoreState) override;
  HRESULT GetNetInfo(ULONG ulStreamID, ULONG* pulConnect, ULONG* pulDownSpeed, ULONG* pulUpSpeed,
                     ULONGLONG* pulTotalDown, ULONGLONG* pulTotalUp, double* pdbNetState) override;
  HRESULT GetVodDownInfo(ULONG ulStreamID, ULONGLONG* pulDownloaded, double* pdbDownPercent) override;
  HRESULT GetVodFileBitrate(ULONG ulStreamID, ULONG* pulVodBitrate) override;
  HRESULT NotifyPlayState(ULONG ulStreamID, ULONG ulState) override;
  HRESULT IsLiveStream(ULONG ulStreamID, VARIANT_BOOL* pvbLive) override;
  HRESULT CanWork(VARIANT_BOOL* pvbCanwork) override;
  HRESULT SetProperty(ULONG ulStreamID, BSTR bsName, BSTR bsValue) override;
  HRESULT StartVodService() override;
  HRESULT StopVodService() override;
  HRESULT GetChannelID(ULONG ulStreamID, ULONGLONG* pulChannelId) override;
  // Both answer E_INVALIDARG, and do nothing, for a URL outside the update
  // origins.
  HRESULT CheckSetupVersion(BSTR bsUpdateUrl) override;
  HRESULT DownloadCodecs(ULONG ulStreamID, BSTR bsUpdateUrl) override;
  HRESULT get_EnableCheckTimer(VARIANT_BOOL* pVal) override;
  HRESULT put_EnableCheckTimer(VARIANT_BOOL newVal) override;

  // IConnectionPointContainer: one point, for _IZentStreamSvrEvents, which
  // has no methods; advising works and nothing is ever fired.
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;

  // IEventNotify: engine events, on the engine's threads. Returns 0.
  int32_t NotifyCoreEvent(uint32_t event, uintptr_t arg1, uintptr_t arg2, uintptr_t arg3,
                          uint32_t streamId) override;

  /// For the end of the process, after its doors have closed: stops and
  /// releases every engine instance of every stream object, ends their
  /// updaters' downloads and stops the engine's VOD client service when it
  /// runs (a StopVodService since its start leaves it alone). Waits
  /// for no network and no thread; the objects stay usable.
  static void ReleaseAllStreams();

  /// True while the check-timer thread runs (for tests and diagnostics).
  bool IsCheckTimerRunning() const { return loopRunning_.load(); }

  /// State codes of queued items.
  enum StateCode : uint32_t {
    kStateNone = 0,
    kStateUnlisted = 1,  // events, phases and typed texts outside the table
    kStateStartDownload = 2,
    kStateLoginFailed = 3,
    kStatePlayerText = 4,
    kStateTypedText1 = 5,
    kStateTypedText2 = 6,
    kStateTypedText3 = 7,
    kStateFirstPhase = 8,  // phases 1..9 (zentstream/phases.h) are codes 8..16
    kStateText = 17,
    kStateStartCodecs = 19,
    kStateCodecsDone = 20,
    kStateCodecsFailed = 21,
    kStateWideText = 22,
  };

 private:
  struct StateItem {
    uint32_t code;
    std::u16string description;
  };
  // A stream's queued states live in its entry: they exist only for streams
  // in the table and go with them, and a per-stream FIFO makes queueing and
  // polling O(1) instead of a search in one shared multimap.
  struct StreamEntry {
    zentcore::ICoreStream* core;  // owned
    platform::SystemTime lastAccess;
    std::deque<StateItem> states;
  };
  struct PostItem {
    std::string first;
    std::string second;
  };

  explicit CZentStreamSvr(const Options& options);
  ~CZentStreamSvr();
  void FinalRelease();

  // StartStream's work once `core` has its id; sets `started` once the
  // engine has started it. May throw std::bad_alloc.
  HRESULT StartCore(zentcore::ICoreStream* core, uint32_t id, BSTR bsNat, BSTR bsCGI, BSTR bsAction, BSTR bsStun,
                    ULONG ulPortRange, BSTR bsMovieURL, const uint8_t* lpPropertiesData, ULONG ulSize,
                    ULONG* pulStreamID, bool* started);
  // The entry of a known stream, its last access refreshed; null otherwise.
  StreamEntry* TouchStream(ULONG ulStreamID) EXCLUSIVE_LOCKS_REQUIRED(streamLock_);
  // Runs `forward` on a known stream's engine instance under streamLock_,
  // refreshing its last access, and returns what it returns; S_OK for an
  // unknown stream, whose outputs stay as the caller left them.
  template <typename Forward>
  HRESULT WithCore(ULONG ulStreamID, Forward&& forward);
  // Appends to a known stream's states; false for an unknown one.
  bool QueueState(uint32_t streamId, uint32_t code, std::u16string description) EXCLUSIVE_LOCKS_REQUIRED(streamLock_);

  // Queues the end of a codec run for the streams that asked for it.
  void CheckCodecResult();
  // False, with a log line, for a URL the updater must not be sent to.
  bool AdmitUpdateUrl(const std::string& url) const;
  // Stops and releases every engine instance. Takes streamLock_.
  void ReleaseStreams();

  // Check-timer loop.
  void StartCheckTimer();
  void CheckTimerLoop();
  void ArmPostTimer();
  bool SendLoopByte(uint8_t byte);
  // `late`: how far past its due time the check fired.
  void IdleCheck(std::chrono::milliseconds late);
  // Moves the entry's last access up to its player's last read, when the
  // engine tells of one more recent.
  void TouchByPlayer(StreamEntry& entry, const platform::SystemTime& now) EXCLUSIVE_LOCKS_REQUIRED(streamLock_);
  void PostOne();
  static void OnWake(int fd, short what, void* self);
  static void OnPeriodic(int fd, short what, void* self);
  static void OnPostTimer(int fd, short what, void* self);

  static constexpr uint8_t kStopByte = '}';
  static constexpr uint8_t kArmByte = 0x0B;

  const Options options_;
  std::atomic<ULONG> refs_{1};

  std::map<uint32_t, StreamEntry> streams_ GUARDED_BY(streamLock_);
  platform::CRecursiveMutex streamLock_;
  uint32_t streamCounter_ GUARDED_BY(streamLock_) = 0;
  std::shared_ptr<platform::CLibrary> engine_;  // never null; the updater's too
  zentcore::HRESULT (*createInstance_)(zentcore::ICoreStream**) = nullptr;
  zentcore::HRESULT (*postUrlData_)(const char*, const char*, char*, uint32_t*) = nullptr;
  int32_t (*startVod_)() = nullptr;
  int32_t (*stopVod_)() = nullptr;
  // Optional: null when the plug-in cannot tell of its players.
  zentcore::HRESULT (*playerIdle_)(zentcore::ICoreStream*, uint64_t*) = nullptr;
  const uint32_t tuning1_ = 20;
  const uint32_t tuning2_ = 20;
  boost::thread_group threads_;
  std::unique_ptr<CUpdate> updater_;
  const CUpdateOrigins updateOrigins_;
  std::atomic<bool> codecPending_{false};
  std::set<uint32_t> codecWaiters_ GUARDED_BY(streamLock_);  // only ever added to

  // Check-timer state. The flags are shared by callers, engine callbacks and
  // the loop, hence atomics. The send socket is published under
  // `socketMutex_` so that a sender never writes to a closed (and perhaps
  // reused) descriptor.
  std::atomic<bool> loopRunning_{false};
  std::atomic<bool> enableCheckTimer_{true};
  std::atomic<bool> postArmed_{false};
  std::atomic<int64_t> pendingPostDelayMs_{0};
  std::atomic<bool> finalReleasing_{false};
  // Engine callbacks still running: an engine's Stop must not wait for a
  // thread inside one (it may be waiting for our lock), so FinalRelease
  // waits for them instead before the object goes.
  std::atomic<int> callbacksInFlight_{0};
  platform::CMutex socketMutex_;
  int sendSocket_ GUARDED_BY(socketMutex_) = -1;
  // Loop-thread only:
  event_base* base_ = nullptr;
  event* periodic_ = nullptr;
  event* wakeReader_ = nullptr;
  event* postTimer_ = nullptr;
  uint64_t checkDueAt_ = 0;  // boot-clock milliseconds when the periodic timer is due

  CConnectionPoint eventsPoint_;

  platform::CRecursiveMutex postLock_;
  std::list<PostItem> postQueue_ GUARDED_BY(postLock_);
};
