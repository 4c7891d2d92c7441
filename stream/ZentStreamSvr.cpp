#include "stream/ZentStreamSvr.h"

#include <thread>

#include <event2/event.h>
#include <event2/util.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "platform/ClassObjects.h"
#include "platform/CodePage.h"
#include "platform/Descriptors.h"
#include "platform/Mutex.h"
#include "platform/ServiceLog.h"
#include "platform/System.h"
#include "platform/TraceLog.h"
#include "platform/Url.h"
#include "resources/StringTable.h"
#include "stream/ChannelProperty.h"
#include "stream/Pack.h"
#include "update/EngineLibrary.h"
#include "update/UpdateSettings.h"
#include "zentstream/phases.h"

using platform::AnsiToWide;
using platform::WideToAnsi;

namespace {

using Lock = platform::CRecursiveLock;

constexpr int kLoopDescriptors = 5;

// Every live stream object, for the end of the process. Never destroyed: an
// object may outlive the static destructors.
struct LiveObjects {
  platform::CMutex mutex;
  std::set<CZentStreamSvr*> objects GUARDED_BY(mutex);
  // The engine's VOD client service was started and not stopped since: one
  // engine library per process, so one flag.
  std::atomic<bool> vodRunning{false};
};
LiveObjects& Live() {
  static LiveObjects* const live = new LiveObjects;
  return *live;
}

// Whole units of `unit` since 1970, so that the idle rule compares whole
// seconds (nanoseconds ignored) at the default limit, and whole milliseconds
// when a test shortens the limit below a second count.
int64_t Ticks(const platform::SystemTime& t, std::chrono::nanoseconds unit) {
  const __int128 ns = static_cast<__int128>(t.seconds) * 1000000000 + t.nanoseconds;
  return static_cast<int64_t>(ns / unit.count());
}

std::chrono::nanoseconds IdleUnit(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::chrono::seconds(1);
  return std::chrono::milliseconds(1);
}

timeval ToTimeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

// $name as a count of milliseconds from 1 to a day, else `otherwise`.
std::chrono::milliseconds PeriodFromEnvironment(const char* name, std::chrono::milliseconds otherwise) {
  const uint64_t ms = platform::CountFromEnvironment(name, 86'400'000);
  return ms ? std::chrono::milliseconds(ms) : otherwise;
}

std::u16string ResourceText(unsigned id) {
  std::u16string text;
  LoadString(id, text);
  return text;
}

// The resource "Buffer %d%%" filled with the percentage.
std::u16string FormatPercent(const std::u16string& format, int32_t value) {
  std::u16string out;
  out.reserve(format.size() + 8);
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == u'%' && i + 1 < format.size()) {
      if (format[i + 1] == u'd') {
        for (char c : std::to_string(value)) out.push_back(static_cast<char16_t>(c));
        ++i;
        continue;
      }
      if (format[i + 1] == u'%') {
        out.push_back(u'%');
        ++i;
        continue;
      }
    }
    out.push_back(format[i]);
  }
  return out;
}

// A decimal number made of digits only; 0 when the text is anything else.
uint32_t DecimalOrZero(const std::u16string& text) {
  if (text.empty() || text.size() > 9) return 0;
  uint32_t n = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return 0;
    n = n * 10 + static_cast<uint32_t>(c - u'0');
  }
  return n;
}

}  // namespace

// --- Lifecycle --------------------------------------------------------------

CZentStreamSvr* CZentStreamSvr::Create() {
  Options options;
  options.checkPeriod = PeriodFromEnvironment("ZENTSTREAM_CHECK_PERIOD_MS", options.checkPeriod);
  options.idleLimit = PeriodFromEnvironment("ZENTSTREAM_IDLE_LIMIT_MS", options.idleLimit);
  return Create(options);
}

CZentStreamSvr* CZentStreamSvr::Create(const Options& options) {
  CZentStreamSvr* svr = new (std::nothrow) CZentStreamSvr(options);
  if (!svr) return nullptr;
  {
    LiveObjects& live = Live();
    platform::CMutexLock lock(live.mutex);
    live.objects.insert(svr);
  }
  svr->StartCheckTimer();
  return svr;
}

CZentStreamSvr::CZentStreamSvr(const Options& options)
    : options_(options),
      updateOrigins_(options.updateOrigins ? *options.updateOrigins : ReadUpdateOrigins()),
      eventsPoint_(this, DIID__IZentStreamSvrEvents) {
  CoAddRefServerProcess();
  CUpdate::Options update = options_.update;
  update.enginePath = options_.enginePath;
  updater_ = std::make_unique<CUpdate>(update);
  engine_ = OpenEngineLibrary(options_.enginePath);
  if (engine_->IsLoaded()) {
    createInstance_ = engine_->Get<decltype(createInstance_)>("Plugin_CreateInstance");
    postUrlData_ = engine_->Get<decltype(postUrlData_)>("Plugin_PostURLData");
    startVod_ = engine_->Get<decltype(startVod_)>("StartVodClientService");
    stopVod_ = engine_->Get<decltype(stopVod_)>("StopVodClientService");
    playerIdle_ = engine_->Get<decltype(playerIdle_)>("Plugin_GetPlayerIdle");
  }
}

CZentStreamSvr::~CZentStreamSvr() { CoReleaseServerProcess(); }

void CZentStreamSvr::FinalRelease() {
  {
    LiveObjects& live = Live();
    platform::CMutexLock lock(live.mutex);
    live.objects.erase(this);
  }
  finalReleasing_ = true;
  SendLoopByte(kStopByte);
  ReleaseStreams();
  threads_.join_all();
  // A callback that was waiting for the lock above finds no stream and
  // leaves at once.
  while (callbacksInFlight_.load() > 0) std::this_thread::yield();
}

void CZentStreamSvr::ReleaseStreams() {
  Lock lock(streamLock_);
  for (auto& [id, entry] : streams_) {
    entry.core->Stop();
    entry.core->Release();
  }
  streams_.clear();
}

void CZentStreamSvr::ReleaseAllStreams() {
  LiveObjects& live = Live();
  platform::CMutexLock lock(live.mutex);
  int32_t (*stopVod)() = nullptr;
  for (CZentStreamSvr* svr : live.objects) {
    svr->ReleaseStreams();
    svr->updater_->Abandon();
    if (!stopVod) stopVod = svr->stopVod_;
  }
  // One engine library per process, however many objects loaded it; a
  // service the stop has stopped already is not stopped twice.
  if (stopVod && live.vodRunning.exchange(false)) stopVod();
}

HRESULT CZentStreamSvr::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IZentStreamSvr || riid == IID_IDispatch) {
    *ppv = static_cast<IZentStreamSvr*>(this);
  } else if (riid == IID_IConnectionPointContainer) {
    *ppv = static_cast<IConnectionPointContainer*>(this);
  } else {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG CZentStreamSvr::AddRef() { return ++refs_; }

ULONG CZentStreamSvr::Release() {
  const ULONG left = --refs_;
  if (left == 0) {
    FinalRelease();
    delete this;
  }
  return left;
}

HRESULT CZentStreamSvr::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) {
  if (!ppCP) return E_POINTER;
  *ppCP = nullptr;
  if (riid != DIID__IZentStreamSvrEvents) return CONNECT_E_NOCONNECTION;
  eventsPoint_.AddRef();
  *ppCP = &eventsPoint_;
  return S_OK;
}

HRESULT CZentStreamSvr::CanWork(VARIANT_BOOL* pvbCanwork) {
  if (pvbCanwork) *pvbCanwork = engine_->IsLoaded() ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

// --- Start and stop -----------------------------------------------------------

HRESULT CZentStreamSvr::StartStream(BSTR bsNat, BSTR bsCGI, BSTR bsAction, BSTR bsStun, ULONG ulPortRange,
                                    BSTR bsMovieURL, const uint8_t* lpPropertiesData, ULONG ulSize,
                                    ULONG* pulStreamID) {
  StartCheckTimer();
  if (!createInstance_) {
    TraceLog("no Plugin_CreateInstance\n");
    return E_NOINTERFACE;
  }
  zentcore::ICoreStream* core = nullptr;
  if (createInstance_(&core) < 0 || !core) {
    TraceLog("no function\n");
    return E_OUTOFMEMORY;
  }

  uint32_t id;
  {
    Lock lock(streamLock_);
    id = ++streamCounter_;
  }
  // A start that finds no memory fails alone: the instance goes (stopped
  // first when it had started), the caller hears E_OUTOFMEMORY.
  bool started = false;
  try {
    return StartCore(core, id, bsNat, bsCGI, bsAction, bsStun, ulPortRange, bsMovieURL, lpPropertiesData, ulSize,
                     pulStreamID, &started);
  } catch (const std::bad_alloc&) {
    TraceLog("no memory\n");
    if (started) core->Stop();
    core->Release();
    return E_OUTOFMEMORY;
  }
}

HRESULT CZentStreamSvr::StartCore(zentcore::ICoreStream* core, uint32_t id, BSTR bsNat, BSTR bsCGI, BSTR bsAction,
                                  BSTR bsStun, ULONG ulPortRange, BSTR bsMovieURL, const uint8_t* lpPropertiesData,
                                  ULONG ulSize, ULONG* pulStreamID, bool* started) {
  if (core->Init(this, id, tuning1_, tuning2_) < 0) {
    TraceLog("no init\n");
    core->Release();
    return E_FAIL;
  }

  if (lpPropertiesData && ulSize > 0) {
    const zentcore::PropertyMap properties = UnpackPropertyList(lpPropertiesData, ulSize);
    if (!properties.empty()) core->SetProperties(properties);
  }

  const std::string nat = WideToAnsi(bsNat);
  const std::string cgi = WideToAnsi(bsCGI);
  const std::string action = WideToAnsi(bsAction);
  const std::string stun = WideToAnsi(bsStun);
  const std::string movieUrl = WideToAnsi(bsMovieURL);
  zentcore::StartParams params{};
  params.portLow = static_cast<uint16_t>(ulPortRange & 0xFFFF);
  params.portHigh = static_cast<uint16_t>(ulPortRange >> 16);
  params.nat = nat.c_str();
  params.stun = stun.c_str();
  params.cgi = cgi.c_str();
  params.action = action.c_str();
  params.movieUrl = movieUrl.c_str();

  TraceLog("StartStream %d.\n", static_cast<int>(id));
  if (core->Start(params) < 0) {
    TraceLog("no start\n");
    core->Release();
    return E_FAIL;
  }
  *started = true;

  Lock lock(streamLock_);
  streams_[id] = StreamEntry{core, options_.clock(), {}};
  if (pulStreamID) *pulStreamID = id;
  return S_OK;
}

HRESULT CZentStreamSvr::StopStream(ULONG ulStreamID) {
  Lock lock(streamLock_);
  const auto it = streams_.find(ulStreamID);
  if (it != streams_.end()) {
    it->second.core->Stop();
    it->second.core->Release();
    streams_.erase(it);
  }
  platform::TrimWorkingSetSoon();
  return S_OK;
}

CZentStreamSvr::StreamEntry* CZentStreamSvr::TouchStream(ULONG ulStreamID) {
  const auto it = streams_.find(ulStreamID);
  if (it == streams_.end()) return nullptr;
  it->second.lastAccess = options_.clock();
  return &it->second;
}

// --- Events and the state queue ---------------------------------------------

// An event that finds no memory is lost, alone: the engine's thread that
// brought it goes on, and so do the stream and the process.
int32_t CZentStreamSvr::NotifyCoreEvent(uint32_t event, uintptr_t arg1, uintptr_t arg2, uintptr_t,
                                        uint32_t streamId) try {
  using namespace zentcore;
  struct InFlight {
    std::atomic<int>& count;
    explicit InFlight(std::atomic<int>& c) : count(c) { ++count; }
    ~InFlight() { --count; }
  } inFlight(callbacksInFlight_);
  if (event == kEventPostData) {
    const auto* first = reinterpret_cast<const std::string*>(arg1);
    const auto* second = reinterpret_cast<const std::string*>(arg2);
    {
      Lock lock(postLock_);
      postQueue_.push_back(PostItem{first ? *first : std::string(), second ? *second : std::string()});
    }
    ArmPostTimer();
    return 0;
  }

  uint32_t code = kStateUnlisted;
  std::u16string description;
  switch (event) {
    case kEventStartResult:
    case kEventStartResult2:
      code = arg1 ? kStateStartDownload : kStateLoginFailed;
      description = ResourceText(arg1 ? IDS_START_DOWNLOAD : IDS_LOGIN_FAILED);
      break;
    case kEventPhase:
    case kEventPhase2:
      if (arg1 >= enginephase::kPhaseFirst && arg1 <= enginephase::kPhaseLast) {
        code = kStateFirstPhase + static_cast<uint32_t>(arg1) - enginephase::kPhaseFirst;
        description = ResourceText(IDS_START_LOGIN + static_cast<unsigned>(arg1) - enginephase::kPhaseFirst);
        if (arg1 == enginephase::kPhaseBuffer) description = FormatPercent(description, static_cast<int32_t>(arg2));
      }
      break;
    case kEventPlayerText:
      code = kStatePlayerText;
      if (const auto* text = reinterpret_cast<const std::string*>(arg1)) description = AnsiToWide(*text);
      break;
    case kEventTypedText: {
      const auto* text = reinterpret_cast<const char*>(arg1);
      const auto length = static_cast<intptr_t>(arg2);
      const std::u16string wide = text && length > 0 ? AnsiToWide(std::string_view(text, length)) : u"";
      static const std::u16string kType = u"type=";
      static const std::u16string kCode = u"&code=";
      if (wide.compare(0, kType.size(), kType) == 0) {
        const size_t codeAt = wide.find(kCode, kType.size());
        uint32_t n = 0;
        if (codeAt == std::u16string::npos) {
          description = wide.substr(kType.size());
        } else {
          n = DecimalOrZero(wide.substr(kType.size(), codeAt - kType.size()));
          description = wide.substr(codeAt + kCode.size());
        }
        code = n >= 1 && n <= 3 ? kStateTypedText1 + n - 1 : kStateUnlisted;
      } else {
        description = wide;
        code = platform::PathIsURL(wide) ? kStateTypedText2 : kStateTypedText1;
      }
      break;
    }
    case kEventText: {
      code = kStateText;
      const auto* text = reinterpret_cast<const char*>(arg1);
      const auto length = static_cast<intptr_t>(arg2);
      if (text && length > 0) description = AnsiToWide(std::string_view(text, length));
      break;
    }
    case kEventWideText:
      code = kStateWideText;
      if (const auto* text = reinterpret_cast<const std::u16string*>(arg1)) description = *text;
      break;
    default:
      break;
  }

  Lock lock(streamLock_);
  const auto it = streams_.find(streamId);
  if (it == streams_.end()) return 0;
  TraceLog("NotifyCoreEvent streamid:%d event:%d str:%s\n", static_cast<int>(streamId), static_cast<int>(code),
           WideToAnsi(description).c_str());
  it->second.states.push_back(StateItem{code, std::move(description)});
  return 0;
} catch (const std::bad_alloc&) {
  return E_OUTOFMEMORY;
}

template <typename Forward>
HRESULT CZentStreamSvr::WithCore(ULONG ulStreamID, Forward&& forward) {
  Lock lock(streamLock_);
  StreamEntry* entry = TouchStream(ulStreamID);
  if (!entry) return S_OK;
  return forward(entry->core);
}

bool CZentStreamSvr::QueueState(uint32_t streamId, uint32_t code, std::u16string description) {
  const auto it = streams_.find(streamId);
  if (it == streams_.end()) return false;
  it->second.states.push_back(StateItem{code, std::move(description)});
  return true;
}

HRESULT CZentStreamSvr::GetStreamState(ULONG ulStreamID, ULONG* ulState, BSTR* bsStateDesc,
                                       VARIANT_BOOL* vbHaveMoreState) {
  StartCheckTimer();
  if (vbHaveMoreState) *vbHaveMoreState = VARIANT_FALSE;
  CheckCodecResult();

  StateItem item{kStateNone, {}};
  bool more = false;
  {
    Lock lock(streamLock_);
    StreamEntry* entry = TouchStream(ulStreamID);
    if (entry && !entry->states.empty()) {
      item = std::move(entry->states.front());
      entry->states.pop_front();
      more = !entry->states.empty();
    }
  }
  // The string is made outside the lock; pollers of other streams need not wait.
  if (ulState) *ulState = item.code;
  if (item.code == kStateNone) return S_OK;
  if (bsStateDesc) *bsStateDesc = SysAllocString(item.description);
  if (vbHaveMoreState && more) *vbHaveMoreState = VARIANT_TRUE;
  return S_OK;
}

HRESULT CZentStreamSvr::NotifyPlayState(ULONG ulStreamID, ULONG ulState) {
  const char* value;
  switch (ulState) {
    case 1: value = kPropPlaying; break;
    case 2: value = kPropBuffering; break;
    case 3: value = kPropPaused; break;
    default: return S_FALSE;
  }
  const zentcore::PropertyMap properties{{kPropPlayerState, value}};
  return WithCore(ulStreamID, [&](zentcore::ICoreStream* core) {
    core->SetProperties(properties);
    return S_OK;
  });
}

// --- Queries ------------------------------------------------------------------

HRESULT CZentStreamSvr::GetStreamURL(ULONG ulStreamID, BSTR* bsStreamURL) {
  return WithCore(ulStreamID, [&](zentcore::ICoreStream* core) -> HRESULT {
    char url[1024] = {};
    core->GetStreamURL(url, sizeof url);
    url[sizeof url - 1] = '\0';
    if (url[0] == '\0') return S_OK;
    if (!bsStreamURL) return E_POINTER;
    BSTR text = SysAllocString(AnsiToWide(url));
    if (!text) return E_OUTOFMEMORY;
    *bsStreamURL = text;
    return S_OK;
  });
}

HRESULT CZentStreamSvr::GetNetInfo(ULONG ulStreamID, ULONG* pulConnect, ULONG* pulDownSpeed, ULONG* pulUpSpeed,
                                   ULONGLONG* pulTotalDown, ULONGLONG* pulTotalUp, double* pdbNetState) {
  StartCheckTimer();
  return WithCore(ulStreamID, [&](zentcore::ICoreStream* core) {
    uint32_t peers = 0, down = 0, up = 0;
    uint64_t totalDown = 0, totalUp = 0;
    uint8_t live = 0;
    core->GetConnectedPeers(&peers);
    core->GetDownSpeed(&down);
    core->GetUpSpeed(&up);
    core->GetTotalDown(&totalDown);
    core->GetTotalUp(&totalUp);
    core->IsLive(&live);

    const uint32_t bitsPerSecond = down * 8u;  // wraps as the unsigned 32-bit figure does
    double state = 0.0;
    if (live) {
      state = bitsPerSecond / 400000.0;
    } else {
      uint32_t bitrate = 0;
      core->GetVodFileBitrate(&bitrate);
      state = bitrate ? static_cast<double>(bitsPerSecond) / static_cast<double>(bitrate) : 0.0;
    }
    if (pulConnect) *pulConnect = peers;
    if (pulDownSpeed) *pulDownSpeed = down;
    if (pulUpSpeed) *pulUpSpeed = up;
    if (pulTotalDown) *pulTotalDown = totalDown;
    if (pulTotalUp) *pulTotalUp = totalUp;
    if (pdbNetState) *pdbNetState = state;
    return S_OK;
  });
}

HRESULT CZentStreamSvr::GetVodDownInfo(ULONG ulStreamID, ULONGLONG* pulDownloaded, double* pdbDownPercent) {
  return WithCore(ulStreamID, [&](zentcore::ICoreStream* core) {
    uint64_t downloaded = 0;
    double percent = 0;
    core->GetVodDownloaded(&downloaded);
    core->GetVodDownPercent(&percent);
    if (pulDownloaded) *pulDownloaded = downloaded;
    if (pdbDownPercent) *pdbDownPercent = percent;
    return S_OK;
  });
}

HRESULT CZentStreamSvr::GetVodFileBitrate(ULONG ulStreamID, ULONG* pulVodBitrate) {
  return WithCore(ulStreamID, [&](zentcore::ICoreStream* core) {
    uint32_t bitrate = 0;
    core->GetVodFileBitrate(&bitrate);
    if (pulVodBitrate) *pulVodBitrate = bitrate;
    return S_OK;
  });
}

HRESULT CZentStreamSvr::IsLiveStream(ULONG ulStreamID, VARIANT_BOOL* pvbLive) {
  return WithCore(ulStreamID, [&](zentcore::ICoreStream* core) {
    uint8_t live = 0;
    core->IsLive(&live);
    if (pvbLive) *pvbLive = live ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  });
}

HRESULT CZentStreamSvr::GetChannelID(ULONG ulStreamID, ULONGLONG* pulChannelId) {
  return WithCore(ulStreamID, [&](zentcore::ICoreStream* core) {
    uint64_t channel = 0;
    core->GetChannelID(&channel);
    if (pulChannelId) *pulChannelId = channel;
    return S_OK;
  });
}

HRESULT CZentStreamSvr::SetProperty(ULONG ulStreamID, BSTR bsName, BSTR bsValue) {
  return WithCore(ulStreamID, [&](zentcore::ICoreStream* core) {
    const zentcore::PropertyMap properties{{WideToAnsi(bsName), WideToAnsi(bsValue)}};
    core->SetProperties(properties);
    return S_OK;
  });
}

// --- VOD service and updates --------------------------------------------------

HRESULT CZentStreamSvr::StartVodService() {
  if (startVod_) {
    startVod_();
    Live().vodRunning = true;
  }
  return S_OK;
}

HRESULT CZentStreamSvr::StopVodService() {
  if (stopVod_) {
    stopVod_();
    Live().vodRunning = false;
  }
  return S_OK;
}

// What a run fetches from its base URL is installed with the service's
// rights, and codec runs compare no versions: a caller-named URL outside the
// update origins would let any old signed package be replayed. Texts that are
// no URL at all go on to StartRun, which refuses them as it always has.
bool CZentStreamSvr::AdmitUpdateUrl(const std::string& url) const {
  if (url.empty() || !platform::PathIsURL(url) || updateOrigins_.Allows(url)) return true;
  const std::string shown = LogPrintable(url);
  ServiceLog("Update URL outside the update origins refused: \"%s\"", shown.c_str());
  TraceLog("Update URL outside the update origins refused: \"%s\"\n", shown.c_str());
  return false;
}

HRESULT CZentStreamSvr::CheckSetupVersion(BSTR bsUpdateUrl) {
  const std::string url = WideToAnsi(bsUpdateUrl);
  if (!AdmitUpdateUrl(url)) return E_INVALIDARG;
  updater_->StartRun(url, Setup);
  return S_OK;
}

HRESULT CZentStreamSvr::DownloadCodecs(ULONG ulStreamID, BSTR bsUpdateUrl) {
  const std::string url = WideToAnsi(bsUpdateUrl);
  if (!AdmitUpdateUrl(url)) return E_INVALIDARG;
  updater_->StartRun(url, Codecs);
  codecPending_ = true;
  Lock lock(streamLock_);
  codecWaiters_.insert(ulStreamID);
  QueueState(ulStreamID, kStateStartCodecs, ResourceText(IDS_START_DOWNLOAD_CODECS));
  return S_OK;
}

void CZentStreamSvr::CheckCodecResult() {
  if (!codecPending_ || !updater_->IsFinished()) return;
  const bool installed = updater_->HasInstalled();
  const uint32_t code = installed ? kStateCodecsDone : kStateCodecsFailed;
  const std::u16string text = ResourceText(installed ? IDS_FINISH_DOWNLOAD_CODECS : IDS_FAILED_DOWNLOAD_CODECS);
  Lock lock(streamLock_);
  // Under the lock, so that two pollers cannot both report one run's end.
  if (!codecPending_.exchange(false)) return;
  for (uint32_t id : codecWaiters_) QueueState(id, code, text);
}

// --- Check-timer loop -------------------------------------------------------

HRESULT CZentStreamSvr::get_EnableCheckTimer(VARIANT_BOOL* pVal) {
  if (pVal) *pVal = enableCheckTimer_ ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT CZentStreamSvr::put_EnableCheckTimer(VARIANT_BOOL newVal) {
  const bool enable = newVal != VARIANT_FALSE;
  if (enableCheckTimer_.exchange(enable) == enable) return S_OK;
  if (enable)
    StartCheckTimer();
  else
    SendLoopByte(kStopByte);
  return S_OK;
}

void CZentStreamSvr::StartCheckTimer() {
  if (!enableCheckTimer_ || finalReleasing_) return;
  bool expected = false;
  // Exchange, not test-then-set: two callers must not start two loops.
  if (!loopRunning_.compare_exchange_strong(expected, true)) return;
  try {
    threads_.create_thread([this] { CheckTimerLoop(); });
  } catch (...) {
    loopRunning_ = false;
  }
}

bool CZentStreamSvr::SendLoopByte(uint8_t byte) {
  platform::CMutexLock lock(socketMutex_);
  if (sendSocket_ < 0) return false;
  return ::send(sendSocket_, &byte, 1, MSG_NOSIGNAL) == 1;
}

void CZentStreamSvr::ArmPostTimer() {
  if (postArmed_ || !enableCheckTimer_) return;
  pendingPostDelayMs_ = options_.postDelay.count();
  SendLoopByte(kArmByte);
}

void CZentStreamSvr::CheckTimerLoop() {
  // libevent ends the process when it cannot make an event base's internal
  // socket pair; the loop does without until descriptors are free again.
  static std::once_flag fatal;
  std::call_once(fatal, [] {
    event_set_fatal_callback([](int error) { ServiceLog("libevent fatal error %d", error); });
  });
  // The base's epoll descriptor and signal pair, and the loop's own pair.
  base_ = platform::DescriptorsAvailable(kLoopDescriptors) ? event_base_new() : nullptr;
  if (!base_) {
    loopRunning_ = false;
    return;
  }
  evutil_socket_t pair[2];
  if (evutil_socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
    event_base_free(base_);
    base_ = nullptr;
    loopRunning_ = false;
    return;
  }
  const int receiveSocket = pair[1];
  wakeReader_ = event_new(base_, receiveSocket, EV_READ | EV_PERSIST, &CZentStreamSvr::OnWake, this);
  periodic_ = evtimer_new(base_, &CZentStreamSvr::OnPeriodic, this);
  postTimer_ = evtimer_new(base_, &CZentStreamSvr::OnPostTimer, this);
  if (wakeReader_ && periodic_ && postTimer_) {
    event_add(wakeReader_, nullptr);
    const timeval period = ToTimeval(options_.checkPeriod);
    checkDueAt_ = platform::GetTickCount64() + static_cast<uint64_t>(options_.checkPeriod.count());
    event_add(periodic_, &period);
    {
      platform::CMutexLock lock(socketMutex_);
      sendSocket_ = pair[0];
    }
    // Requests that came before the socket was published found no socket:
    // a final release set its flag first, an arm request its delay.
    if (finalReleasing_) SendLoopByte(kStopByte);
    if (pendingPostDelayMs_ > 0) SendLoopByte(kArmByte);
    event_base_dispatch(base_);
  }

  {
    platform::CMutexLock lock(socketMutex_);
    sendSocket_ = -1;
  }
  for (event* ev : {wakeReader_, periodic_, postTimer_})
    if (ev) event_free(ev);
  wakeReader_ = periodic_ = postTimer_ = nullptr;
  event_base_free(base_);
  base_ = nullptr;
  evutil_closesocket(pair[0]);
  evutil_closesocket(pair[1]);
  postArmed_ = false;
  loopRunning_ = false;
}

void CZentStreamSvr::OnWake(int fd, short, void* arg) {
  auto* self = static_cast<CZentStreamSvr*>(arg);
  uint8_t byte = 0;
  if (::recv(fd, &byte, 1, 0) != 1) byte = 0;
  if (byte == kStopByte) {
    event_del(self->periodic_);
    event_del(self->wakeReader_);
  } else if (byte == kArmByte) {
    const int64_t delay = self->pendingPostDelayMs_.exchange(0);
    if (delay > 0) {
      const timeval tv = ToTimeval(std::chrono::milliseconds(delay));
      event_add(self->postTimer_, &tv);
      self->postArmed_ = true;
    }
  }
}

void CZentStreamSvr::OnPeriodic(int, short, void* arg) {
  auto* self = static_cast<CZentStreamSvr*>(arg);
  const uint64_t firedAt = platform::GetTickCount64();
  const auto late = std::chrono::milliseconds(static_cast<int64_t>(firedAt) - static_cast<int64_t>(self->checkDueAt_));
  const timeval period = ToTimeval(self->options_.checkPeriod);
  self->checkDueAt_ = firedAt + static_cast<uint64_t>(self->options_.checkPeriod.count());
  event_add(self->periodic_, &period);
  if (!self->enableCheckTimer_) {
    self->SendLoopByte(kStopByte);
    return;
  }
  self->IdleCheck(late);
}

void CZentStreamSvr::IdleCheck(std::chrono::milliseconds late) {
  // A late check follows a pause of the whole process (a stop signal, a
  // debugger, swapping) or of the machine (suspend): the wall clock went on
  // while no poll could be served, so the pause would count as every
  // player's idleness. The streams start their idle time afresh instead;
  // one nobody polls goes at the next check.
  const bool restart = late > options_.lateCheck;
  const platform::SystemTime now = options_.clock();
  const std::chrono::nanoseconds unit = IdleUnit(options_.idleLimit);
  const int64_t limit = std::chrono::duration_cast<std::chrono::nanoseconds>(options_.idleLimit).count() / unit.count();
  const int64_t nowTicks = Ticks(now, unit);
  std::vector<uint32_t> idle;
  {
    Lock lock(streamLock_);
    for (auto it = streams_.begin(); it != streams_.end();) {
      if (!it->second.core) {
        it = streams_.erase(it);
        continue;
      }
      if (restart) {
        it->second.lastAccess = now;
      } else if (nowTicks - Ticks(it->second.lastAccess, unit) > limit) {
        TouchByPlayer(it->second, now);
        if (nowTicks - Ticks(it->second.lastAccess, unit) > limit) idle.push_back(it->first);
      }
      ++it;
    }
  }
  if (restart)
    ServiceLog("Idle check ran %lld ms late; no stream is stopped before the next one",
               static_cast<long long>(late.count()));
  for (uint32_t id : idle) StopStream(id);
}

// The idle rule ends streams of players that went away; a player that reads
// the play URL without polling has not. Asked only of streams the polls
// would stop, so an engine's answer costs nothing while players poll.
void CZentStreamSvr::TouchByPlayer(StreamEntry& entry, const platform::SystemTime& now) {
  uint64_t idleMs = 0;
  if (!playerIdle_ || playerIdle_(entry.core, &idleMs) != S_OK) return;
  if (idleMs > static_cast<uint64_t>(options_.idleLimit.count())) return;
  constexpr std::chrono::nanoseconds kNs(1);
  const int64_t read = Ticks(now, kNs) - static_cast<int64_t>(idleMs) * 1000000;
  if (read > Ticks(entry.lastAccess, kNs))
    entry.lastAccess = {read / 1000000000, static_cast<int32_t>(read % 1000000000)};
}

void CZentStreamSvr::OnPostTimer(int, short, void* arg) {
  static_cast<CZentStreamSvr*>(arg)->PostOne();
}

void CZentStreamSvr::PostOne() {
  postArmed_ = false;
  PostItem item;
  bool more;
  {
    Lock lock(postLock_);
    if (postQueue_.empty()) return;
    item = std::move(postQueue_.front());
    postQueue_.pop_front();
    more = !postQueue_.empty();
  }
  if (postUrlData_) {
    char buf[1024] = {};
    uint32_t size = sizeof buf;
    postUrlData_(item.first.c_str(), item.second.c_str(), buf, &size);
  }
  if (more && !postArmed_ && enableCheckTimer_) {
    pendingPostDelayMs_ = options_.postDelay.count();
    SendLoopByte(kArmByte);
  }
}
