// The torrent module: one libtorrent session for the process, made when the
// first torrent starts, and one thread that takes its alerts and hands them
// to the streams: the session's side, from a start to a stream's removal.
#include "TorrentModule.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_info.hpp>

#include "NoLinkDisk.h"
#include "SessionQueues.h"
#include "TorrentNames.h"
#include "TorrentReach.h"
#include "zentstream/phases.h"

namespace zenttorrent {

namespace fs = std::filesystem;
using Clock = CPieceMap::Clock;
using std::chrono::milliseconds;

using namespace enginephase;

namespace {

constexpr int kMaxMetainfoBytes = 8 << 20;  // a .torrent file
constexpr int kMaxPieces = 1 << 20;

constexpr milliseconds kTick{50};          // how often the alert thread looks at its streams
constexpr milliseconds kWriteTick{5};      // ... while a passed piece waits for its writes

// A number property, or `fallback`.
uint64_t Number(const zentcore::PropertyMap& p, const char* name, uint64_t fallback) {
  const auto it = p.find(name);
  if (it == p.end() || it->second.empty() || it->second.size() > 19) return fallback;
  uint64_t n = 0;
  for (char c : it->second) {
    if (c < '0' || c > '9') return fallback;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

std::string Text(const zentcore::PropertyMap& p, const char* name) {
  const auto it = p.find(name);
  return it == p.end() ? std::string() : it->second;
}

// A start that cannot be: the host hears why, and is let go.
bool Refuse(IStreamHost* host, const std::string& text) {
  host->Phase(kPhaseLoginFailed);
  host->Text(text);
  host->StartResult(false);
  host->Ended(false);
  host->Release();
  return false;
}

// Refuse when even the refusal's words cannot be had: the host is let go
// all the same, its source ended.
bool RefuseAlways(IStreamHost* host, const char* text) {
  try {
    return Refuse(host, text);
  } catch (...) {
  }
  host->Ended(false);
  host->Release();
  return false;
}

// The torrent's info-hashes, from its metadata or its magnet link.
lt::info_hash_t HashesOf(const lt::add_torrent_params& params) {
  return params.ti ? params.ti->info_hashes() : params.info_hashes;
}

// libtorrent's listen_interfaces for `interfaces`, each at `port`: the
// names and addresses were checked by the settings' reader, so no entry
// carries option syntax of its own.
std::string ListenInterfaces(const std::vector<std::string>& interfaces, uint16_t port) {
  std::string list;
  for (const std::string& where : interfaces) {
    if (!list.empty()) list += ',';
    list += where.find(':') == std::string::npos ? where : "[" + where + "]";
    list += ":" + std::to_string(port);
  }
  return list;
}

}  // namespace

StreamSettings::StreamSettings(const StartRequest& r)
    : dht(r.session.dht && Number(r.properties, "bt_dht", 1) != 0),
      lsd(r.session.lsd && Number(r.properties, "bt_lsd", 1) != 0),
      keep(Number(r.properties, "bt_keep", 0) != 0),
      readTimeout(Number(r.properties, "bt_read_timeout_ms", 30000)),
      peerTimeout(Number(r.properties, "bt_peer_timeout_ms", 30000)),
      quota(Number(r.properties, "bt_quota", 0)),
      file(Text(r.properties, "bt_file")) {}

void Drop(IStreamHost* host) {
  host->Ended(false);
  host->Release();
}

std::string HashText(const lt::info_hash_t& hashes) {
  std::ostringstream out;
  if (hashes.has_v1()) out << hashes.v1;
  else out << hashes.v2;
  return out.str();
}

bool CModule::EnsureSession(const StartRequest& request) {
  if (session_) return true;
  trace_ = request.trace;
  const SessionSettings& settings = request.session;
  if (trace_) {
    for (const std::string& refused : settings.refused) {
      const std::string line = "[engine] " + refused + " refused (not a value of its kind): the default is used";
      trace_(line.c_str());
    }
  }
  lt::settings_pack pack;
  // The settings' ports, else the start record's of the first torrent.
  uint16_t low = settings.portLow, high = settings.portHigh;
  if (!low) {
    low = request.portLow;
    high = std::max(request.portHigh, request.portLow);
  }
  pack.set_str(lt::settings_pack::listen_interfaces, ListenInterfaces(settings.interfaces, low));
  pack.set_int(lt::settings_pack::max_retry_port_bind, low ? high - low : 0);
  pack.set_bool(lt::settings_pack::enable_dht, false);
  pack.set_bool(lt::settings_pack::enable_lsd, false);
  pack.set_bool(lt::settings_pack::enable_upnp, false);
  pack.set_bool(lt::settings_pack::enable_natpmp, false);
  // uTP gives way to other traffic, which real swarms want; on one host it
  // only slows the transfer down. Peers are called over TCP, which every
  // client answers, and may call in over either: libtorrent calls a peer
  // over uTP first and over TCP only once that has timed out (3 s) and its
  // next round of connections has come, which kept a magnet's first byte
  // waiting 3.5 to 4.5 s for a tracker's peer that speaks TCP alone.
  pack.set_bool(lt::settings_pack::enable_outgoing_utp, false);
  pack.set_bool(lt::settings_pack::enable_incoming_utp, settings.utp);
  // Several peers behind one address (a household, one host in a test).
  pack.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, settings.peersPerIp);
  SetStreamingQueues(pack);
  pack.set_int(lt::settings_pack::max_metadata_size, kMaxInfoBytes);
  pack.set_int(lt::settings_pack::stop_tracker_timeout, 1);
  // Room for a burst of pieces' news between two looks; should some be
  // lost all the same, every missing piece is asked after.
  pack.set_int(lt::settings_pack::alert_queue_size, 1 << 16);
  pack.set_int(lt::settings_pack::alert_mask, lt::alert_category::error | lt::alert_category::status |
                                                  lt::alert_category::tracker | lt::alert_category::storage |
                                                  lt::alert_category::piece_progress |
                                                  (settings.tracePeers
                                                       ? lt::alert_category::peer | lt::alert_category::connect
                                                       : lt::alert_category_t{}));
  pack.set_str(lt::settings_pack::user_agent, "ZentStream/1.0 libtorrent/" LIBTORRENT_VERSION);
  try {
    lt::session_params params(std::move(pack));
    ledger_ = std::make_shared<CWriteLedger>();
    params.disk_io_constructor = NoLinkDiskConstructor(ledger_);
    session_ = std::make_unique<lt::session>(std::move(params));
    thread_ = std::thread([this] { Run(); });
  } catch (...) {
    session_.reset();
    return false;
  }
  return true;
}

bool CModule::Start(const StartRequest& request, IStreamHost* host) {
  platform::CMutexLock lock(mutex_);
  try {
    return StartLocked(request, host);
  } catch (...) {
    return Failed(host);
  }
}

bool CModule::Failed(IStreamHost* host) noexcept {
  // Told as a refusal before the host was kept, as the stream's failure
  // after.
  for (Stream& s : streams_) {
    if (s.host != host) continue;
    if (!s.removing) FailAlways(s, kNoMemory);
    return true;
  }
  for (const Pending& p : pending_)
    if (p.host == host) return true;  // its turn comes when the other goes
  return RefuseAlways(host, kNoMemory);
}

bool CModule::StartLocked(const StartRequest& request, IStreamHost* host) {
  auto refuse = [host](const std::string& text) { return Refuse(host, text); };
  if (quit_) return refuse("The torrent engine is shutting down");
  lt::add_torrent_params params;
  lt::error_code ec;
  std::shared_ptr<lt::torrent_info> info;
  if (!request.magnet.empty()) {
    params = lt::parse_magnet_uri(request.magnet, ec);
    if (ec) return refuse("Not a usable magnet link: " + ec.message());
  } else {
    if (request.metainfo.size() > size_t{kMaxMetainfoBytes}) return refuse("The torrent's metadata is too large");
    lt::load_torrent_limits limits;
    limits.max_buffer_size = kMaxMetainfoBytes;
    limits.max_pieces = kMaxPieces;
    try {
      info = std::make_shared<lt::torrent_info>(lt::span<const char>(request.metainfo.data(),
                                                                     static_cast<std::ptrdiff_t>(request.metainfo.size())),
                                                limits, lt::from_span);
    } catch (const std::exception& e) {
      return refuse(std::string("Bad torrent metadata: ") + e.what());
    }
    const std::string bad = CheckMetadata(*info, kMaxInfoBytes, kMaxPieceBytes);
    if (!bad.empty()) return refuse("Bad torrent metadata: " + bad);
    params.ti = info;
  }
  if (request.publicOnly) {
    const std::string local = KeepPublic(params);
    if (!local.empty()) return refuse(local);
  } else {
    IgnoreIpFilter(params);
  }
  const lt::info_hash_t hashes = HashesOf(params);
  for (Stream& other : streams_) {
    if (other.hashes != hashes) continue;
    if (!other.removing && !other.host->Stopped())
      return refuse("The torrent " + HashText(hashes) + " plays in another stream already");
    // A restart of the same torrent: libtorrent would hand back the handle
    // of the one on its way out, and its removal would end this one.
    pending_.push_back(Pending{request, host, std::move(params)});
    return true;
  }
  return Add(request, host, std::move(params));
}

bool CModule::Add(const StartRequest& request, IStreamHost* host, lt::add_torrent_params params) {
  auto refuse = [host](const std::string& text) { return Refuse(host, text); };
  if (!EnsureSession(request)) return refuse("The torrent engine cannot start");
  streams_.emplace_back(host, request);
  Stream& s = streams_.back();
  s.hashes = HashesOf(params);
  const bool metadata = params.ti != nullptr;  // a .torrent file's; a magnet's comes from the peers
  const StreamSettings& set = s.settings;
  if (set.dht && !dht_) {
    lt::settings_pack on;
    on.set_bool(lt::settings_pack::enable_dht, true);
    session_->apply_settings(std::move(on));
    dht_ = true;
  }
  if (set.lsd && !lsd_) {
    lt::settings_pack on;
    on.set_bool(lt::settings_pack::enable_lsd, true);
    session_->apply_settings(std::move(on));
    lsd_ = true;
  }
  params.save_path = request.folder;
  params.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused);
  if (!set.dht) params.flags |= lt::torrent_flags::disable_dht;
  if (!set.lsd) params.flags |= lt::torrent_flags::disable_lsd;
  host->Phase(kPhaseStartLogin);
  if (request.publicOnly) CountPublic(1);
  try {
    s.handle = session_->add_torrent(std::move(params));
  } catch (const std::exception& e) {
    if (request.publicOnly) CountPublic(-1);
    streams_.pop_back();
    return refuse(std::string("The torrent cannot be added: ") + e.what());
  }
  if (metadata) Choose(s);  // a file it cannot play is removed again
  return true;
}

Stream* CModule::Find(const lt::torrent_handle& handle) {
  for (Stream& s : streams_)
    if (s.handle == handle) return &s;
  return nullptr;
}

void CModule::Fail(Stream& s, const std::string& text, bool beforeStart) {
  if (beforeStart) s.host->Phase(kPhaseLoginFailed);
  s.host->Text(text);
  if (beforeStart) s.host->StartResult(false);
  s.host->Ended(false);
  Remove(s);
}

void CModule::FailAlways(Stream& s, const char* text) noexcept {
  try {
    return Fail(s, text, !s.chosen);
  } catch (...) {
  }
  s.host->Ended(false);
  try {
    Remove(s);
  } catch (...) {
    s.removing = true;  // Tick finishes it once the removal's wait is over
  }
}

void CModule::Remove(Stream& s) {
  if (s.removing) return;
  s.removing = true;
  s.removedAt = Clock::now();
  if (s.map) s.map.reset();
  try {
    session_->remove_torrent(s.handle, s.settings.keep ? lt::remove_flags_t{} : lt::session_handle::delete_files);
  } catch (...) {
    s.removed = true;
  }
}

void CModule::Finish(std::list<Stream>::iterator it) {
  if (!it->settings.keep) {
    std::error_code ec;
    fs::remove_all(it->request.folder, ec);
  }
  it->host->Release();
  if (it->request.publicOnly) CountPublic(-1);
  const lt::info_hash_t hashes = it->hashes;
  streams_.erase(it);
  if (!quit_) StartPending(hashes);
}

// libtorrent applies the session's filter to every torrent's web seeds,
// whatever the torrent's apply_ip_filter flag: it is set only while a web
// page's torrent needs it, so that local players' seeds on this machine
// are blocked for no longer than that.
void CModule::CountPublic(int change) {
  const bool was = publicStreams_ > 0;
  publicStreams_ += change;
  if (!session_ || was == (publicStreams_ > 0)) return;
  lt::settings_pack trackers;
  trackers.set_bool(lt::settings_pack::apply_ip_filter_to_trackers, true);
  session_->apply_settings(std::move(trackers));
  session_->set_ip_filter(publicStreams_ > 0 ? LocalRangesFilter() : lt::ip_filter{});
}

void CModule::StartPending(const lt::info_hash_t& hashes) {
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (HashesOf(it->params) != hashes) continue;
    Pending next = std::move(*it);
    pending_.erase(it);
    if (next.host->Stopped()) {
      Drop(next.host);
      return StartPending(hashes);  // a later start of the same torrent may still want it
    }
    try {
      Add(next.request, next.host, std::move(next.params));
    } catch (...) {
      Failed(next.host);
    }
    return;
  }
}

void CModule::Run() {
  std::vector<lt::alert*> alerts;
  for (;;) {
    // A piece that waits for its writes hears of them by looking again.
    bool writing = false;
    lt::session* session;  // made before this thread, reset after it ends
    {
      platform::CMutexLock lock(mutex_);
      for (const Stream& s : streams_) writing = writing || (!s.passed.empty() && !s.removing);
      session = session_.get();
    }
    session->wait_for_alert(writing ? kWriteTick : kTick);
    platform::CMutexLock lock(mutex_);
    if (quit_) return;
    // An exception leaving this thread would end the process: a round
    // that finds no memory is cut short, and the next one looks again.
    try {
      Round(alerts);
    } catch (...) {
    }
  }
}

void CModule::Shutdown() {
  {
    platform::CMutexLock lock(mutex_);
    quit_ = true;
  }
  if (thread_.joinable()) thread_.join();
  platform::CMutexLock lock(mutex_);
  for (Stream& s : streams_) Remove(s);
  // The session's end waits for the trackers at most stop_tracker_timeout.
  session_.reset();
  while (!streams_.empty()) Finish(streams_.begin());
  for (Pending& p : pending_) Drop(p.host);
  pending_.clear();
  quit_ = false;
}

}  // namespace zenttorrent

extern "C" __attribute__((visibility("default"))) zenttorrent::IModule* ZentTorrentModule(uint32_t version) {
  if (version != zenttorrent::kApiVersion) return nullptr;
  // Never destroyed: the plug-in shuts it down when it goes, and its
  // threads must not meet a destructor at the process's exit before that.
  static zenttorrent::CModule* module = new zenttorrent::CModule;
  return module;
}
