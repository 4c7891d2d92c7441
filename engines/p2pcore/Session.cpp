/*
 * Carries one stream from waiting for its source to serving it or failing. Properties and the
 * locator are read into the settings, then the source reports back through BecomeVod, BecomeLive
 * or EndSource, and each of these wakes the play server, which looks at the new state on its own
 * loop. Attach has to come before that, because WakeServer does nothing without a loop. Stop may
 * come at any time and takes effect once, while the memory reservation and the folder can be
 * released early and are released by the destructor otherwise.
 */
#include "Session.h"

#include <unistd.h>

#include <algorithm>

#include "EngineSettings.h"
#include "PluginRuntime.h"
#include "cache/CacheFolder.h"
#include "loops/Loops.h"
#include "platform/Mutex.h"
#include "play/PlayServer.h"
#include "sources/http/NetReach.h"
#include "sources/http/Source.h"

namespace p2pcore {
namespace {

// A decimal number and nothing else.
bool ParseNumber(const std::string& text, uint64_t* value) {
  // Nineteen digits are at most 9999999999999999999, below the 64-bit limit of about 1.8e19, so
  // the sum cannot overflow.
  if (text.empty() || text.size() > 19) return false;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  *value = n;
  return true;
}

// The value of `name` in a "a=1&b=2" query (or a URL that ends in one).
bool FindParameter(const std::string& text, const std::string& name, std::string* value) {
  // A hit counts only at the start of a parameter: for "cid" in "acid=1&cid=2" the hit at 1
  // follows an "a" and is skipped, and the one at 7 follows "&" and gives "2".
  for (size_t at = 0; (at = text.find(name + "=", at)) != std::string::npos; at += name.size()) {
    if (at > 0 && text[at - 1] != '&' && text[at - 1] != '?') continue;
    const size_t begin = at + name.size() + 1;
    *value = text.substr(begin, text.find('&', begin) - begin);
    return true;
  }
  return false;
}

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void CSession::PlayerEnded() { playerEndedMs_ = SteadyMs(); }

// PlayerEnded stores its time before the player is counted out, so a count that has dropped back
// to 0 comes with an end time.
bool CSession::PlayerIdle(uint64_t* ms) {
  if (players_ > 0) {
    *ms = 0;
    return true;
  }
  const int64_t ended = playerEndedMs_;
  if (ended < 0) return false;
  *ms = static_cast<uint64_t>(std::max<int64_t>(SteadyMs() - ended, 0));
  return true;
}

CSession::CSession(zentcore::IEventNotify* notify, uint32_t streamId, CEventDispatcher& dispatcher)
    : events_(std::make_shared<CEventQueue>(notify, streamId, dispatcher)) {}

CSession::~CSession() {
  RemoveFolder();
  GiveBackMemory();
}

// The amount is added only after the runtime granted it, so reserved_ never holds more than was
// taken.
bool CSession::ReserveMemory(uint64_t bytes) {
  if (!CPluginRuntime::Get().TakeMemory(bytes, ReadEngineSettings().memory)) return false;
  reserved_ += bytes;
  return true;
}

// The exchange hands the amount to one caller only, so BecomeVod, EndSource and the destructor can
// all call this without giving anything back twice.
void CSession::GiveBackMemory() {
  if (const uint64_t bytes = reserved_.exchange(0)) CPluginRuntime::Get().GiveMemory(bytes);
}

// The source is stored before it starts, so Want can reach it from then on; it stays stored when
// Start fails.
bool CSession::SetSource(std::unique_ptr<ISource> source) {
  source_ = std::move(source);
  return source_->Start();
}

void CSession::Want(uint64_t offset) {
  if (source_) source_->Want(offset);
}

void CSession::SetRetryAt(std::chrono::steady_clock::time_point at) {
  retryAt_ = at;
  WakeServer();
}

void CSession::Attach(CLoop* loop, std::weak_ptr<CPlayServer> server) {
  loop_ = loop;
  server_ = std::move(server);
}

void CSession::SetProperties(const zentcore::PropertyMap& properties) {
  platform::CMutexLock lock(mutex_);
  for (const auto& [name, text] : properties) {
    if (name == kPropNetPublicOnly) {
      // Only ever tightens, and only before the start.
      if (text == "1" && !reachFixed_) publicOnly_ = true;
      continue;
    }
    // Handled before the number check below, because these values are passed on as text and need
    // not be numbers.
    if (name.rfind("bt_", 0) == 0) {
      uint64_t ms = 0;
      if (name == "bt_read_timeout_ms" && ParseNumber(text, &ms) && ms > 0)
        settings_.swarmReadTimeout = std::chrono::milliseconds(std::min<uint64_t>(ms, kMaxTimeoutMs));
      torrent_[name] = text;
      continue;
    }
    uint64_t n = 0;
    // Text that is no plain number leaves the setting as it was.
    if (!ParseNumber(text, &n)) continue;
    if (name == "memorysize" && n > 0) {
      settings_.ringBytes = static_cast<size_t>(std::min<uint64_t>(n, Settings::kMaxRingBytes));
    } else if (name == "live_buffertime") {
      settings_.bufferSeconds = static_cast<uint32_t>(n);
    } else if (name == "vod_filebitrate") {
      settings_.bitrate = static_cast<uint32_t>(n);
    } else if (name == "channeid") {
      settings_.channelId = n;
    } else if (name == "http_connect_timeout_ms" && n > 0) {
      settings_.timeouts.connect = std::chrono::milliseconds(std::min<uint64_t>(n, kMaxTimeoutMs));
    } else if (name == "http_retry_first_ms" && n > 0) {
      settings_.retryFirst = std::chrono::milliseconds(std::min<uint64_t>(n, kMaxTimeoutMs));
    } else if (name == "http_retry_last_ms" && n > 0) {
      settings_.retryLast = std::chrono::milliseconds(std::min<uint64_t>(n, kMaxTimeoutMs));
    } else if (name == "http_retries") {
      // Zero is accepted here, unlike for the time-outs: it means no further tries.
      settings_.retries = static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX));
    } else if (name == "http_figures_ms" && n > 0) {
      settings_.figuresPeriod = std::chrono::milliseconds(std::min<uint64_t>(n, kMaxTimeoutMs));
    } else if (name == "http_max_players" && n > 0) {
      settings_.maxPlayers = static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX));
    } else if (name == "http_read_timeout_ms" && n > 0) {
      settings_.readTimeout = std::chrono::milliseconds(std::min<uint64_t>(n, kMaxTimeoutMs));
    } else if (name == "http_stall_timeout_ms" && n > 0) {
      settings_.timeouts.stall = std::chrono::milliseconds(std::min<uint64_t>(n, kMaxTimeoutMs));
    }
  }
}

zentcore::PropertyMap CSession::TorrentProperties() {
  platform::CMutexLock lock(mutex_);
  return torrent_;
}

std::string CSession::Folder() {
  platform::CMutexLock lock(folderMutex_);
  return folder_;
}

Settings CSession::GetSettings() {
  platform::CMutexLock lock(mutex_);
  return settings_;
}

void CSession::ReadLocator(const std::string& text) {
  std::string cid;
  uint64_t n = 0;
  if (!FindParameter(text, "cid", &cid) || !ParseNumber(cid, &n)) return;
  platform::CMutexLock lock(mutex_);
  // The first locator with a cid other than 0 wins; later ones change nothing.
  if (!locatorCid_) locatorCid_ = n;
}

uint64_t CSession::ChannelId() {
  platform::CMutexLock lock(mutex_);
  return settings_.channelId ? settings_.channelId : locatorCid_;
}

void CSession::Stop() {
  // Set before the hook is taken under the mutex. OnStop checks the flag under the same mutex, so
  // a hook is either stored in time to be run here or refused.
  if (stopped_.exchange(true)) return;
  events_->Stop();
  cache_.End();
  WakeServer();
  std::function<void()> hook;
  {
    platform::CMutexLock lock(mutex_);
    hook.swap(stopHook_);
  }
  // Run without the lock, so the hook may call methods that take the mutex.
  if (hook) hook();
}

void CSession::DropStopHook() {
  // Declared before the lock, so the old hook is destroyed after the mutex is released.
  std::function<void()> hook;
  platform::CMutexLock lock(mutex_);
  hook.swap(stopHook_);
}

bool CSession::OnStop(std::function<void()>&& hook) {
  platform::CMutexLock lock(mutex_);
  if (stopped_) return false;
  stopHook_ = std::move(hook);
  return true;
}

void CSession::BecomeVod(uint64_t size, std::string contentType) {
  {
    platform::CMutexLock lock(mutex_);
    contentType_ = std::move(contentType);
  }
  cache_.SetSize(size);
  GiveBackMemory();  // a file with a length has no live window
  mode_.store(Mode::kVod, std::memory_order_release);
  WakeServer();
}

void CSession::BecomeLive(size_t ringBytes, std::string contentType) {
  {
    platform::CMutexLock lock(mutex_);
    contentType_ = std::move(contentType);
  }
  // Never more than the start reserved of the budget.
  const uint64_t reserved = reserved_;
  // With 1 MiB reserved, a request for 4 MiB gets a 1 MiB ring; with nothing reserved the request
  // stands.
  ring_ = std::make_unique<CRingBuffer>(reserved ? static_cast<size_t>(std::min<uint64_t>(ringBytes, reserved)) : ringBytes);
  mode_.store(Mode::kLive, std::memory_order_release);
  WakeServer();
}

void CSession::EndSource(bool ok) {
  // Stored before sourceEnded_, so whoever sees the end also sees how it went.
  sourceComplete_ = ok;
  sourceEnded_ = true;
  Mode pending = Mode::kPending;
  // Only a source that never answered turns to kFailed; kVod and kLive stay, so players can go on
  // with what has arrived.
  if (mode_.compare_exchange_strong(pending, Mode::kFailed, std::memory_order_acq_rel)) GiveBackMemory();
  cache_.End();
  WakeServer();
}

void CSession::SetValidators(Validators validators) {
  platform::CMutexLock lock(mutex_);
  validators_ = std::move(validators);
}

Validators CSession::GetValidators() {
  platform::CMutexLock lock(mutex_);
  return validators_;
}

std::chrono::milliseconds CSession::ReadTimeout() {
  platform::CMutexLock lock(mutex_);
  return swarm_ ? settings_.swarmReadTimeout : settings_.readTimeout;
}

std::string CSession::ContentType() {
  platform::CMutexLock lock(mutex_);
  return contentType_;
}

void CSession::WakeServer() {
  // Wake-ups asked for while one is pending merge into it.
  if (!loop_ || wakePending_.exchange(true)) return;
  // The flag is cleared on the loop before the server looks (ClearWake): a
  // wake-up asked for after that posts again.
  if (!loop_->Post([server = server_] {
        // The task holds a weak pointer, so a queued wake-up does not keep the server alive.
        if (auto s = server.lock()) s->OnWake();
      }))
    wakePending_ = false;
}

bool CSession::MakeFolder() {
  std::string folder = MakeCacheFolder(CacheRoot());
  if (folder.empty()) return false;
  platform::CMutexLock lock(folderMutex_);
  folder_ = std::move(folder);
  cachePath_ = folder_ + "/cache";
  if (!cache_.Create(cachePath_)) {
    ::rmdir(folder_.c_str());
    // Cleared so that RemoveFolder finds nothing left to remove.
    folder_.clear();
    return false;
  }
  return true;
}

void CSession::RemoveFolder() {
  platform::CMutexLock lock(folderMutex_);
  if (folder_.empty()) return;
  // The file's bytes stay readable through the open descriptor until the
  // threads that still use it are gone.
  ::unlink(cachePath_.c_str());
  ::rmdir(folder_.c_str());
  folder_.clear();
}

}  // namespace p2pcore
