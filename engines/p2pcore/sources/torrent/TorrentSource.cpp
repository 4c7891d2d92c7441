#include "TorrentSource.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "EngineSettings.h"
#include "PluginRuntime.h"
#include "Session.h"
#include "SessionThreads.h"
#include "TorrentApi.h"
#include "Trace.h"
#include "platform/AddressSpace.h"
#include "platform/Module.h"
#include "platform/Mutex.h"
#include "play/MediaType.h"
#include "zentstream/phases.h"

namespace p2pcore {
namespace {

using zentcore::kEventPhase;
using zentcore::kEventStartResult;

constexpr const char* kModuleName = "p2pcore_torrent.so";
// Beside the streams' cache folders, under a name their leftovers' sweep
// never takes for one of them.
constexpr const char* kKeptFolder = "zentstream-kept-torrents";
// What the module's first load maps: libtorrent and its libraries, the
// session and its first threads (46 MiB measured), and later the stacks
// of the disk and hashing threads, each of the default 8 MiB.
constexpr uint64_t kThreadStack = 8u << 20;
constexpr uint64_t kModuleAddressSpace =
    (48u << 20) + (zenttorrent::kSessionDiskThreads + zenttorrent::kSessionHashThreads) * kThreadStack;

// The module, beside this library; loaded once, never unloaded (libtorrent
// keeps threads and state of its own), and shut down when this library goes.
struct ModuleLoader {
  ~ModuleLoader() {
    if (module) module->Shutdown();
  }
  platform::CMutex mutex;
  zenttorrent::IModule* module GUARDED_BY(mutex) = nullptr;
  platform::CLibrary* library GUARDED_BY(mutex) = nullptr;  // never freed
};

ModuleLoader& Loader() {
  static ModuleLoader loader;
  return loader;
}

zenttorrent::IModule* LoadModule(std::string* error) {
  ModuleLoader& loader = Loader();
  platform::CMutexLock lock(loader.mutex);
  if (loader.module) return loader.module;
  // Under a limit on address space the load is refused while it would
  // leave the other streams and the service's doors too little.
  if (!platform::AddressSpaceAvailable(kAddressHeadroom + kModuleAddressSpace)) {
    *error = "too little address space left";
    Trace("torrent module: refused, too little address space left");
    return nullptr;
  }
  const std::string folder = platform::GetLibraryFolder(reinterpret_cast<const void*>(&LoadModule));
  if (folder.empty()) {
    *error = "the plug-in's folder is unknown";
    return nullptr;
  }
  const std::string path = folder + "/" + kModuleName;
  if (!loader.library) loader.library = new platform::CLibrary();
  if (!loader.library->IsLoaded() && !loader.library->Load(path)) {
    *error = loader.library->Error().empty() ? path : loader.library->Error();
    return nullptr;
  }
  auto get = loader.library->Get<zenttorrent::GetModule_t>(zenttorrent::kGetModule);
  loader.module = get ? get(zenttorrent::kApiVersion) : nullptr;
  if (!loader.module) *error = path + " is not this plug-in's torrent module";
  Trace("torrent module %s: %s", path.c_str(), loader.module ? "loaded" : error->c_str());
  return loader.module;
}

/// The session's side of one torrent stream; the module calls it on its
/// alert thread alone, and releases it once the torrent is gone.
class CTorrentHost final : public zenttorrent::IStreamHost {
 public:
  explicit CTorrentHost(std::shared_ptr<CSession> session) : session_(std::move(session)) {}

  void Phase(uint32_t phase, uint32_t percent) override { session_->Events().Post(kEventPhase, phase, percent); }
  void StartResult(bool ok) override { session_->Events().Post(kEventStartResult, ok ? 1 : 0); }
  void Text(const std::string& text) override { session_->Events().PostText(text); }
  bool FileChosen(const std::string& path, uint64_t size, std::shared_ptr<zenttorrent::IPieceMap> map) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    session_->Cache().AdoptPieces(fd, size, std::move(map));
    session_->BecomeVod(size, PlayContentType({}, path));
    return true;
  }
  void Grew(uint64_t downloaded) override {
    session_->Cache().Grew(downloaded);
    session_->WakeServer();
  }
  void Figures(uint64_t down, uint64_t up, uint32_t peers) override {
    if (down > down_) session_->Down().Add(down - down_);
    if (up > up_) session_->Shared().Add(up - up_);
    down_ = std::max(down_, down);
    up_ = std::max(up_, up);
    session_->SwarmPeers() = peers;
  }
  void NoPeers(uint32_t retryMs) override {
    session_->SetRetryAt(std::chrono::steady_clock::now() + std::chrono::milliseconds(retryMs));
  }
  void Ended(bool complete) override { session_->EndSource(complete); }
  void Wake() override { session_->WakeServer(); }
  bool Stopped() override { return session_->Stopped(); }
  void Release() override { delete this; }

 private:
  ~CTorrentHost() = default;
  const std::shared_ptr<CSession> session_;
  uint64_t down_ = 0, up_ = 0;
};

class CTorrentSource final : public ISource {
 public:
  CTorrentSource(std::shared_ptr<CSession> session, SourcePlan plan)
      : session_(std::move(session)), plan_(std::move(plan)) {}
  bool Start() override {
    std::shared_ptr<CSession> session = session_.lock();
    if (!session) return false;
    // A web page's magnet that names a local tracker, seed or peer fails
    // its start at once; other refusals reach the player as its states.
    return StartTorrent(session, plan_.movie, {}, plan_.portLow, plan_.portHigh) || !session->PublicOnly();
  }
  void Want(uint64_t) override {}

 private:
  // The session owns its source: no cycle.
  const std::weak_ptr<CSession> session_;
  const SourcePlan plan_;
};

}  // namespace

std::unique_ptr<ISource> MakeTorrentSource(std::shared_ptr<CSession> session, SourcePlan plan) {
  return std::make_unique<CTorrentSource>(std::move(session), std::move(plan));
}

bool IsMagnetUrl(const std::string& url) { return url.size() > 7 && ::strncasecmp(url.c_str(), "magnet:", 7) == 0; }

bool LooksLikeTorrent(const char* data, size_t size) {
  if (size < 4 || data[0] != 'd') return false;
  size_t at = 1, length = 0;
  while (at < size && at < 4 && data[at] >= '0' && data[at] <= '9') length = length * 10 + size_t(data[at++] - '0');
  if (at == 1 || at >= size || data[at] != ':' || at + 1 + length > size) return false;
  const std::string key(data + at + 1, length);
  static const char* const kKeys[] = {"announce", "announce-list", "comment", "created by", "creation date",
                                      "encoding", "httpseeds",     "info",    "nodes",      "piece layers",
                                      "url-list"};
  return std::any_of(std::begin(kKeys), std::end(kKeys), [&](const char* k) { return key == k; });
}

namespace {

// The start's failure, told as far as memory allows; the source ends.
bool Refuse(CSession& session, const char* prefix, const char* why) noexcept {
  CEventQueue& events = session.Events();
  events.Post(kEventPhase, enginephase::kPhaseLoginFailed);
  try {
    events.PostText(std::string(prefix) + why);
  } catch (...) {
  }
  events.Post(kEventStartResult, 0);
  session.EndSource(false);
  return false;
}

bool StartTorrentOrThrow(const std::shared_ptr<CSession>& session, std::string magnet, std::string metainfo,
                         uint16_t portLow, uint16_t portHigh) {
  std::string error;
  zenttorrent::IModule* module = LoadModule(&error);
  if (!module) return Refuse(*session, "The torrent engine cannot be loaded: ", error.c_str());
  const Settings settings = session->GetSettings();
  const EngineSettings machine = ReadEngineSettings();
  session->Cache().SetBudget(machine.quota, machine.reserve);
  zenttorrent::StartRequest request;
  request.magnet = std::move(magnet);
  request.metainfo = std::move(metainfo);
  request.folder = session->Folder();
  // Beside the stream's own folder, below the cache root.
  if (!request.folder.empty())
    request.keptRoot = (std::filesystem::path(request.folder).parent_path() / kKeptFolder).string();
  request.portLow = portLow;
  request.portHigh = portHigh;
  request.session = machine.torrent;
  request.properties = session->TorrentProperties();
  request.bitrate = settings.bitrate;
  request.bufferBytes = settings.BufferBytes();
  request.quota = session->Cache().Quota();
  request.publicOnly = session->PublicOnly();
  request.trace = [](const char* line) { Trace("torrent: %s", line); };
  session->BecomeSwarm();
  return module->Start(request, new CTorrentHost(session));
}

}  // namespace

bool StartTorrent(const std::shared_ptr<CSession>& session, std::string magnet, std::string metainfo,
                  uint16_t portLow, uint16_t portHigh) {
  // The host is the module's from its Start on, which never throws: what
  // throws before it (no memory) is the start's refusal.
  try {
    return StartTorrentOrThrow(session, std::move(magnet), std::move(metainfo), portLow, portHigh);
  } catch (...) {
    return Refuse(*session, "The torrent engine cannot be started: ", "out of memory");
  }
}

}  // namespace p2pcore
