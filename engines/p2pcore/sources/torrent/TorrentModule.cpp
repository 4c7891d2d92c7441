// The torrent module: one libtorrent session for the process, made when the
// first torrent starts, and one thread that takes its alerts and hands them
// to the streams: the session's side, from a start to a stream's removal.
#include "TorrentModule.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/write_resume_data.hpp>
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
constexpr int kMaxResumeBytes = 64 << 20;  // the metadata, the pieces' state and a v2 torrent's trees
constexpr char kResumeSuffix[] = ".resume";
constexpr char kPartSuffix[] = ".part";
constexpr char kAlertThreadName[] = "p2pcore-alerts";  // seen by the tests while the session lives
constexpr milliseconds kShutdownSaveWait{5000};  // kept torrents' resume data at the module's end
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

// A folder of ours below a shared one (the temporary folder): made 0700 if
// missing, and taken only when it is a folder (not a link) of this user
// that nobody else may enter.
bool OwnFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

// Whether `resumed` names the torrent of `hashes`.
bool SameTorrent(const lt::info_hash_t& hashes, const lt::info_hash_t& resumed) {
  return (hashes.has_v1() && hashes.v1 == resumed.v1) || (hashes.has_v2() && hashes.v2 == resumed.v2);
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
  // The alert thread of a session let go while idle ends without mutex_.
  if (thread_.joinable()) thread_.join();
  trace_ = request.trace;
  const SessionSettings& settings = request.session;
  idleRelease_ = milliseconds(settings.idleReleaseMs);
  idleSince_.reset();
  dht_ = lsd_ = false;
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
    ledger_.reset();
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
  const StreamSettings& set = s.settings;
  // A kept torrent lives in its own folder, which a later stream of it
  // finds with the resume data its stop left there.
  if (set.keep && !request.keptRoot.empty() && OwnFolder(request.keptRoot)) {
    const std::string kept = request.keptRoot + "/" + HashText(s.hashes);
    if (OwnFolder(kept)) {
      s.request.folder = kept;
      Resume(s.request, params);
    }
  }
  s.info = params.ti;  // a .torrent file's (or the resume data's); a magnet's comes from the peers
  s.metadataChecked = s.info != nullptr;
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
  params.save_path = s.request.folder;
  params.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused);
  if (!set.dht) params.flags |= lt::torrent_flags::disable_dht;
  if (!set.lsd) params.flags |= lt::torrent_flags::disable_lsd;
  // The serial as a pointer that is never followed: a Stream's address may
  // come again for another stream while an old torrent's alerts are on
  // their way.
  s.serial = ++serials_;
  params.userdata = lt::client_data_t(reinterpret_cast<StreamTag*>(static_cast<uintptr_t>(s.serial)));
  host->Phase(kPhaseStartLogin);
  if (request.publicOnly) CountPublic(1);
  try {
    adding_[s.serial] = &s;
    s.adding = true;
    session_->async_add_torrent(std::move(params));
  } catch (const std::exception& e) {
    adding_.erase(s.serial);
    if (request.publicOnly) CountPublic(-1);
    streams_.pop_back();
    return refuse(std::string("The torrent cannot be added: ") + e.what());
  }
  return true;
}

void CModule::Added(Stream& s, const lt::torrent_handle& handle, const lt::error_code& error) {
  adding_.erase(s.serial);
  s.adding = false;
  if (error || !handle.is_valid()) {
    s.removed = true;
    s.removedAt = Clock::time_point{};  // nothing to wait for
    if (s.removing) return;
    s.removing = true;
    s.host->Phase(kPhaseLoginFailed);
    s.host->Text("The torrent cannot be added: " + (error ? error.message() : std::string("no handle")));
    s.host->StartResult(false);
    s.host->Ended(false);
    return;
  }
  s.handle = handle;
  byHandle_[handle] = &s;
  if (s.removing) return Leave(s);  // stopped while it was being added
  if (s.info) Choose(s);  // a file it cannot play is removed again
}

void CModule::FindAdded() {
  // A lost add_torrent_alert, which only an overrun alert queue loses: the
  // one look that waits for the network thread.
  std::vector<Stream*> waiting;
  for (const auto& [serial, s] : adding_) waiting.push_back(s);
  for (Stream* s : waiting) {
    lt::torrent_handle handle;
    try {
      handle = session_->find_torrent(s->hashes.get_best());
    } catch (...) {
    }
    Added(*s, handle, {});
  }
}

Stream* CModule::Find(const lt::torrent_handle& handle) {
  const auto it = byHandle_.find(handle);
  if (it != byHandle_.end()) return it->second;
  // A torrent libtorrent has made and not yet announced as added.
  Stream* s = Adding(handle.userdata());
  if (s) Added(*s, handle, {});
  return s && !s->adding ? s : nullptr;
}

Stream* CModule::Adding(const lt::client_data_t& userdata) {
  const auto it = adding_.find(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(userdata.get<StreamTag>())));
  return it == adding_.end() ? nullptr : it->second;
}

void CModule::Resume(const StartRequest& request, lt::add_torrent_params& params) {
  const std::string path = request.folder + kResumeSuffix;
  ::unlink((path + kPartSuffix).c_str());  // what a process ended in the middle of its write left
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  std::vector<char> bytes;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= kMaxResumeBytes) {
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    bytes.resize(got);
  }
  ::close(fd);
  if (bytes.empty()) return;
  lt::error_code ec;
  lt::load_torrent_limits limits;
  limits.max_buffer_size = kMaxResumeBytes;
  limits.max_pieces = kMaxPieces;
  lt::add_torrent_params resumed;
  try {
    resumed = lt::read_resume_data({bytes.data(), static_cast<std::ptrdiff_t>(bytes.size())}, ec, limits);
  } catch (...) {
    return;
  }
  // Another torrent's, or damaged: the torrent starts as if it had none.
  const lt::info_hash_t hashes = HashesOf(params);
  if (ec || !SameTorrent(hashes, resumed.ti ? resumed.ti->info_hashes() : resumed.info_hashes)) return;
  if (!params.ti) {
    // A magnet's metadata from the resume data, checked as a peer's is.
    if (!resumed.ti || !resumed.ti->is_valid() || !SameTorrent(hashes, resumed.ti->info_hashes()) ||
        !CheckMetadata(*resumed.ti, kMaxInfoBytes, kMaxPieceBytes).empty())
      return;
    params.ti = resumed.ti;
  }
  if (resumed.have_pieces.size() > params.ti->num_pieces() || resumed.verified_pieces.size() > params.ti->num_pieces())
    return;
  // The pieces' state alone: the paths, trackers, peers and switches are
  // the start's own.
  params.have_pieces = std::move(resumed.have_pieces);
  params.verified_pieces = std::move(resumed.verified_pieces);
  params.unfinished_pieces = std::move(resumed.unfinished_pieces);
  params.merkle_trees = std::move(resumed.merkle_trees);
  params.merkle_tree_mask = std::move(resumed.merkle_tree_mask);
  params.verified_leaf_hashes = std::move(resumed.verified_leaf_hashes);
}

void CModule::SaveResume(Stream& s, const lt::add_torrent_params& params) {
  // Written beside and renamed over, so a stop cut short leaves the last
  // whole file or none.
  const std::string path = s.request.folder + kResumeSuffix;
  const std::string partial = path + kPartSuffix;
  const std::vector<char> bytes = lt::write_resume_data_buf(params);
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  size_t put = 0;
  while (put < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + put, bytes.size() - put);
    if (n <= 0) break;
    put += static_cast<size_t>(n);
  }
  const bool whole = put == bytes.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!whole || ::rename(partial.c_str(), path.c_str()) != 0) ::unlink(partial.c_str());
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
  if (s.adding) return;  // Added lets go of it
  if (!s.handle.is_valid()) {
    // Never handed to libtorrent (its start failed on the way): nothing to wait for.
    s.removed = true;
    s.removedAt = Clock::time_point{};
    return;
  }
  Leave(s);
}

void CModule::Leave(Stream& s) {
  if (s.settings.keep) {
    try {
      s.handle.save_resume_data(lt::torrent_handle::save_info_dict);
      s.saving = true;  // LetGo follows the resume data
      return;
    } catch (...) {
    }
  }
  LetGo(s);
}

void CModule::LetGo(Stream& s) {
  s.saving = false;
  s.removedAt = Clock::now();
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
  if (!it->adding) byHandle_.erase(it->handle);
  adding_.erase(it->serial);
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

bool CModule::Idle(Clock::time_point now) {
  if (!streams_.empty() || !pending_.empty()) {
    idleSince_.reset();
    return false;
  }
  if (!idleSince_) idleSince_ = now;
  return now - *idleSince_ >= idleRelease_;
}

void CModule::Run() {
  pthread_setname_np(pthread_self(), kAlertThreadName);
  std::vector<lt::alert*> alerts;
  std::unique_ptr<lt::session> released;
  for (;;) {
    // A piece that waits for its writes hears of them by looking again.
    bool writing = false;
    lt::session* session;  // made before this thread, let go by it or after it ends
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
    if (Idle(Clock::now())) {
      // The next start makes a new session; this one ends without mutex_
      // (its end waits for the trackers up to stop_tracker_timeout).
      alerts.clear();
      released = std::move(session_);
      ledger_.reset();
      break;
    }
  }
  released.reset();
  // What libtorrent freed stays in malloc's arenas until given back.
  ::malloc_trim(0);
  if (trace_) trace_("session released while idle");
}

bool CModule::Saving() const {
  return std::any_of(streams_.begin(), streams_.end(), [](const Stream& s) { return s.saving || s.adding; });
}

void CModule::Shutdown() {
  std::thread thread;
  {
    platform::CMutexLock lock(mutex_);
    quit_ = true;
    thread = std::move(thread_);
  }
  if (thread.joinable()) thread.join();
  platform::CMutexLock lock(mutex_);
  for (Stream& s : streams_) Remove(s);
  // Kept torrents' resume data, as far as it comes in a while.
  const auto until = Clock::now() + kShutdownSaveWait;
  std::vector<lt::alert*> alerts;
  while (session_ && Saving() && Clock::now() < until) {
    session_->wait_for_alert(kTick);
    try {
      Round(alerts);
    } catch (...) {
    }
  }
  alerts.clear();
  // The session's end waits for the trackers at most stop_tracker_timeout.
  session_.reset();
  ledger_.reset();
  byHandle_.clear();
  adding_.clear();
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
