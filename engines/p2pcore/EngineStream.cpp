#include "EngineStream.h"

#include <cstring>
#include <new>

#include "PluginRuntime.h"
#include "Session.h"
#include "Trace.h"
#include "cache/VodFileSource.h"
#include "loops/Loops.h"
#include "platform/AddressSpace.h"
#include "platform/Curl.h"
#include "platform/Descriptors.h"
#include "platform/Mutex.h"
#include "play/PlayServer.h"
#include "sources/http/MediaFile.h"
#include "sources/http/NetReach.h"
#include "sources/http/Source.h"
#include "sources/torrent/TorrentSource.h"

namespace p2pcore {
namespace {

constexpr zentcore::HRESULT S_OK = 0;
constexpr zentcore::HRESULT S_FALSE = 1;
constexpr zentcore::HRESULT E_FAIL = static_cast<zentcore::HRESULT>(0x80004005);
constexpr zentcore::HRESULT E_POINTER = static_cast<zentcore::HRESULT>(0x80004003);
constexpr zentcore::HRESULT E_INVALIDARG = static_cast<zentcore::HRESULT>(0x80070057);

// How long events wait for the host to enter a stream it has just started,
// when it makes no call that shows it sooner.
constexpr std::chrono::milliseconds kEventHold{100};

// Descriptors a start leaves free at least.
constexpr int kDescriptorHeadroom = 32;

std::string Text(const char* text) { return text ? text : ""; }

// A web page's stream is refused at once when its login or its source names
// a local or private address (or a name that resolves to one); a torrent's
// trackers, seeds and peers are the torrent module's to judge.
bool PublicReach(const SourcePlan& plan, bool magnet) {
  const platform::CurlApi* curl = platform::Curl();
  if (!curl) return true;  // nothing is fetched: the source says so itself
  const bool login = plan.login.empty() || UrlHostIsPublic(*curl, plan.login);
  const bool movie = plan.movie.empty() || magnet || IsFileUrl(plan.movie) || UrlHostIsPublic(*curl, plan.movie);
  if (login && movie) return true;
  Trace("stream start refused: %s %s", (login ? plan.movie : plan.login).c_str(), kLocalAddressRefused);
  return false;
}

}  // namespace

CEngineStream::CEngineStream() = default;
CEngineStream::~CEngineStream() = default;

CSession* CEngineStream::Entered() {
  if (session_ && started_) session_->Events().Open();
  return session_.get();
}

zentcore::HRESULT CEngineStream::Init(zentcore::IEventNotify* notify, uint32_t streamId, uint32_t, uint32_t) {
  if (!notify) return E_POINTER;
  if (session_) return E_FAIL;
  try {
    session_ = std::make_shared<CSession>(notify, streamId, CPluginRuntime::Get().Events());
    streamId_ = streamId;
    CPluginRuntime::Get().Track(session_);
  } catch (...) {
    session_.reset();
    return E_FAIL;
  }
  return S_OK;
}

void CEngineStream::Release() {
  Stop();
  if (loop_) CPluginRuntime::Get().Loops().Release(*loop_);
  if (session_) {
    session_->RemoveFolder();
    // The window goes within moments, with the last thread that holds it.
    session_->GiveBackMemory();
    CPluginRuntime::Get().Forget(session_.get());
  }
  delete this;
}

zentcore::HRESULT CEngineStream::Start(const zentcore::StartParams& params) {
  if (!session_ || started_ || session_->Stopped()) return E_FAIL;
  SourcePlan plan;
  const std::string cgi = Text(params.cgi);
  const std::string action = Text(params.action);
  plan.movie = Text(params.movieUrl);
  if (!cgi.empty()) plan.login = action.empty() ? cgi : cgi + (cgi.find('?') == std::string::npos ? "?" : "&") + action;
  if (plan.login.empty() && plan.movie.empty()) return E_INVALIDARG;
  plan.portLow = params.portLow;
  plan.portHigh = params.portHigh;
  const bool magnet = IsMagnetUrl(plan.movie);
  session_->FixReach();
  if (session_->PublicOnly() && !PublicReach(plan, magnet)) return E_FAIL;
  // The NAT kind and STUN server: an HTTP source needs neither, and the
  // swarm's session finds its way through NAT by itself (or not at all).
  Trace("stream %u: nat \"%s\", stun \"%s\": neither used, the source is %s", streamId_, Text(params.nat).c_str(),
        Text(params.stun).c_str(), magnet ? "a torrent" : "HTTP");
  session_->ReadLocator(action);
  session_->ReadLocator(plan.movie);

  CPluginRuntime& runtime = CPluginRuntime::Get();
  CLoop* loop = nullptr;
  try {
    // A stream is refused while it would leave the process (the service's
    // doors, the other streams' players) too few descriptors to go on with.
    if (!platform::DescriptorsAvailable(kDescriptorHeadroom)) return E_FAIL;
    if (!platform::AddressSpaceAvailable(kAddressHeadroom + session_->GetSettings().ringBytes)) {
      Trace("stream %u: refused, too little address space left", streamId_);
      return E_FAIL;
    }
    if (!runtime.Events().Ensure()) return E_FAIL;
    // The stream may turn out live: its window is reserved now, so that a
    // start beyond the budget fails here rather than later.
    if (!session_->ReserveMemory(session_->GetSettings().ringBytes)) return E_FAIL;
    loop = runtime.Loops().Acquire();
    if (!loop) return E_FAIL;
    if (!session_->MakeFolder()) {
      runtime.Loops().Release(*loop);
      return E_FAIL;
    }
    std::shared_ptr<CPlayServer> server = CPlayServer::Open(session_, *loop, params.portLow, params.portHigh);
    if (!server) {
      runtime.Loops().Release(*loop);
      session_->RemoveFolder();
      return E_FAIL;
    }
    session_->Attach(loop, server);
    loop_ = loop;
    url_ = "http://127.0.0.1:" + std::to_string(server->Port()) + server->Path();
    // Neither source has a thread of its own: a download runs on the loops,
    // and the torrent module's one thread serves every torrent stream.
    std::unique_ptr<ISource> source = magnet ? MakeTorrentSource(session_, plan) : MakeHttpSource(session_, plan);
    if (!session_->SetSource(std::move(source))) throw std::bad_alloc();
  } catch (...) {
    // Whatever started sees the stop and leaves.
    if (loop && !loop_) runtime.Loops().Release(*loop);
    session_->Stop();
    session_->RemoveFolder();
    return E_FAIL;
  }
  session_->Events().OpenAt(CEventQueue::Clock::now() + kEventHold);
  started_ = true;
  return S_OK;
}

void CEngineStream::Stop() {
  if (session_) session_->Stop();
}

zentcore::HRESULT CEngineStream::SetProperties(const zentcore::PropertyMap& properties) {
  CSession* session = Entered();
  if (!session) return E_FAIL;
  session->SetProperties(properties);
  return S_OK;
}

zentcore::HRESULT CEngineStream::GetChannelID(uint64_t* channelId) {
  CSession* session = Entered();
  if (!channelId) return E_POINTER;
  *channelId = session ? session->ChannelId() : 0;
  return S_OK;
}

zentcore::HRESULT CEngineStream::IsLive(uint8_t* live) {
  CSession* session = Entered();
  if (!live) return E_POINTER;
  *live = session && session->GetMode() == CSession::Mode::kLive ? 1 : 0;
  return S_OK;
}

zentcore::HRESULT CEngineStream::GetDownSpeed(uint32_t* bytesPerSecond) {
  CSession* session = Entered();
  if (!bytesPerSecond) return E_POINTER;
  *bytesPerSecond = session ? session->Down().PerSecond() : 0;
  return S_OK;
}

zentcore::HRESULT CEngineStream::GetUpSpeed(uint32_t* bytesPerSecond) {
  CSession* session = Entered();
  if (!bytesPerSecond) return E_POINTER;
  *bytesPerSecond = session ? session->UpMeter().PerSecond() : 0;
  return S_OK;
}

zentcore::HRESULT CEngineStream::GetTotalDown(uint64_t* bytes) {
  CSession* session = Entered();
  if (!bytes) return E_POINTER;
  *bytes = session ? session->Down().Total() : 0;
  return S_OK;
}

zentcore::HRESULT CEngineStream::GetTotalUp(uint64_t* bytes) {
  CSession* session = Entered();
  if (!bytes) return E_POINTER;
  *bytes = session ? session->UpMeter().Total() : 0;
  return S_OK;
}

zentcore::HRESULT CEngineStream::PlayerIdle(uint64_t* idleMs) {
  if (!idleMs) return E_POINTER;
  return session_ && session_->PlayerIdle(idleMs) ? S_OK : S_FALSE;
}

zentcore::HRESULT CEngineStream::GetConnectedPeers(uint32_t* peers) {
  CSession* session = Entered();
  if (!peers) return E_POINTER;
  *peers = session ? session->Peers() : 0;
  return S_OK;
}

zentcore::HRESULT CEngineStream::GetStreamURL(char* buf, uint32_t size) {
  Entered();
  if (!buf || size == 0) return E_POINTER;
  buf[0] = '\0';
  if (url_.empty() || url_.size() >= size) return E_FAIL;
  std::memcpy(buf, url_.c_str(), url_.size() + 1);
  return S_OK;
}

zentcore::HRESULT CEngineStream::GetVodDownloaded(uint64_t* bytes) {
  CSession* session = Entered();
  if (!bytes) return E_POINTER;
  *bytes = session && session->GetMode() == CSession::Mode::kVod ? session->Cache().Downloaded() : 0;
  return S_OK;
}

zentcore::HRESULT CEngineStream::GetVodDownPercent(double* percent) {
  CSession* session = Entered();
  if (!percent) return E_POINTER;
  *percent = 0;
  if (!session || session->GetMode() != CSession::Mode::kVod) return S_OK;
  // The downloaded share, 0 to 1.
  const uint64_t size = session->Cache().Size();
  *percent = size ? static_cast<double>(session->Cache().Downloaded()) / static_cast<double>(size)
                  : (session->SourceComplete() ? 1.0 : 0.0);
  return S_OK;
}

zentcore::HRESULT CEngineStream::GetVodFileBitrate(uint32_t* bitrate) {
  CSession* session = Entered();
  if (!bitrate) return E_POINTER;
  *bitrate = session ? session->GetSettings().bitrate : 0;
  return S_OK;
}

zentcore::HRESULT CEngineStream::GetVodFileSize(uint64_t* bytes) {
  CSession* session = Entered();
  if (!bytes) return E_POINTER;
  *bytes = session && session->GetMode() == CSession::Mode::kVod ? session->Cache().Size() : 0;
  return S_OK;
}

zentcore::HRESULT CEngineStream::GetVodFileSource(zentcore::IVodFileSource** source) {
  CSession* session = Entered();
  if (!source) return E_POINTER;
  *source = nullptr;
  if (!session) return E_FAIL;
  platform::CMutexLock lock(sourceMutex_);
  if (!source_) source_.reset(new (std::nothrow) CVodFileSource(session_));
  if (!source_) return E_FAIL;
  *source = source_.get();
  return S_OK;
}

}  // namespace p2pcore
