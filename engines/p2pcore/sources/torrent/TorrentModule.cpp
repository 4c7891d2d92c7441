// The torrent module: one libtorrent session for the process, made when the
// first torrent starts, and one thread that takes its alerts and hands them
// to the streams. A stream plays one file of its torrent while it
// downloads: the pieces from each reader's position get deadlines, and the
// play server asks the piece map what is there.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "NoLinkDisk.h"
#include "SessionQueues.h"
#include "TorrentApi.h"
#include "TorrentNames.h"
#include "TorrentReach.h"
#include "WriteLedger.h"
#include "zentstream/phases.h"

namespace zenttorrent {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

using namespace enginephase;

// What hostile metadata may cost at most.
// Short enough for a string's own room: told when memory runs out.
constexpr char kNoMemory[] = "Out of memory";
constexpr int kMaxMetainfoBytes = 8 << 20;  // a .torrent file
constexpr int kMaxInfoBytes = 4 << 20;      // its info dictionary, also from peers
constexpr int kMaxPieceBytes = 16 << 20;
constexpr int kMaxPieces = 1 << 20;

// The read-ahead window without a bitrate: 20 s at 4 Mbit/s.
constexpr uint32_t kDefaultBitrate = 4'000'000;
constexpr uint32_t kWindowSeconds = 20;

constexpr milliseconds kTick{50};          // how often the alert thread looks at its streams
constexpr milliseconds kWriteTick{5};      // ... while a passed piece waits for its writes
constexpr milliseconds kFiguresPeriod{500};
constexpr milliseconds kDeleteWait{5000};  // a removal whose files libtorrent never reports deleted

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

/// The per-stream switches and periods, from its "bt_" properties; DHT and
/// local discovery only where the engine's settings allow them.
struct StreamSettings {
  explicit StreamSettings(const StartRequest& r)
      : dht(r.session.dht && Number(r.properties, "bt_dht", 1) != 0),
        lsd(r.session.lsd && Number(r.properties, "bt_lsd", 1) != 0),
        keep(Number(r.properties, "bt_keep", 0) != 0),
        sequential(Number(r.properties, "bt_sequential", 0) != 0),
        readTimeout(Number(r.properties, "bt_read_timeout_ms", 30000)),
        peerTimeout(Number(r.properties, "bt_peer_timeout_ms", 30000)),
        quota(Number(r.properties, "bt_quota", 0)),
        file(Text(r.properties, "bt_file")) {}
  bool dht, lsd, keep;
  bool sequential;  // in order while players read (rarest first otherwise)
  milliseconds readTimeout, peerTimeout;
  uint64_t quota;    // 0: the file's size
  std::string file;  // index or path; empty: the largest file
};

/// What is there of the played file and where its readers are. The alert
/// thread marks pieces; the play server's loop and VOD readers ask.
class CPieceMap final : public IPieceMap {
 public:
  CPieceMap(lt::torrent_handle handle, const lt::file_storage& files, lt::file_index_t file, uint32_t bitrate,
            milliseconds readTimeout, bool sequential)
      : handle_(std::move(handle)),
        offset_(static_cast<uint64_t>(files.file_offset(file))),
        size_(static_cast<uint64_t>(files.file_size(file))),
        pieceBytes_(static_cast<uint64_t>(files.piece_length())),
        firstPiece_(static_cast<int>(offset_ / pieceBytes_)),
        bitrate_(bitrate ? bitrate : kDefaultBitrate),
        readTimeout_(readTimeout),
        sequential_(sequential) {
    const uint64_t end = size_ ? offset_ + size_ - 1 : offset_;
    have_.assign(static_cast<size_t>(end / pieceBytes_) + 1 - static_cast<size_t>(firstPiece_), false);
  }

  uint64_t Size() const { return size_; }

  /// The file's pieces not yet there.
  std::vector<int> Missing() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int> missing;
    for (size_t i = 0; i < have_.size(); ++i)
      if (!have_[i]) missing.push_back(firstPiece_ + static_cast<int>(i));
    return missing;
  }

  /// A piece passed its check; the file's bytes there now, or nullopt when
  /// the piece is not the file's.
  std::optional<uint64_t> Finished(int piece) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (piece < firstPiece_ || piece - firstPiece_ >= static_cast<int>(have_.size())) return std::nullopt;
    auto slot = have_.begin() + (piece - firstPiece_);
    if (!*slot) {
      *slot = true;
      downloaded_ += Overlap(piece);
    }
    return downloaded_;
  }

  uint64_t Have(uint64_t at) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return HaveLocked(at);
  }

  bool Want(const void* reader, uint64_t at) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // With bt_sequential, the pieces come in order while anyone reads: a
    // player faster than the swarm (a download through the play URL) waits
    // at the edge of what is there, which rarest-first order keeps near the
    // start until the very end. Not by default: leechers that all fetch in
    // the same order have nothing to give each other. The deadlines put
    // each reader's next seconds first either way.
    if (readers_.empty() && sequential_) Call([&] { handle_.set_flags(lt::torrent_flags::sequential_download); });
    Reader& r = readers_[reader];
    const int piece = PieceOf(at);
    if (!r.known || piece != r.piece) {
      // The window follows the reader; a jump (a seek) drops the deadlines
      // of where it was, so the pieces now wanted come first.
      const bool jump = r.known && (piece < r.piece || piece > r.piece + WindowPieces());
      if (jump) Call([&] { handle_.clear_piece_deadlines(); });
      // A step forward within the window keeps the deadlines it has (they
      // are due no later than they were): only the pieces it brings in get
      // theirs, not the whole window again at each step.
      const int skip = r.known && !jump ? r.piece + WindowPieces() - piece : 0;
      r.known = true;
      r.piece = piece;
      SetDeadlines(piece, skip);
    }
    if (HaveLocked(at) > 0 || at >= size_) {
      r.waitingSince.reset();
      return true;
    }
    const auto now = Clock::now();
    if (!r.waitingSince) r.waitingSince = now;
    return now - *r.waitingSince < readTimeout_;
  }

  void Leave(const void* reader) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (readers_.erase(reader) && readers_.empty() && sequential_)
      Call([&] { handle_.unset_flags(lt::torrent_flags::sequential_download); });
  }

  /// Whether a reader waits for a piece (its time-out is looked at when
  /// the play server next looks).
  bool Waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(readers_.begin(), readers_.end(), [](const auto& r) { return r.second.waitingSince.has_value(); });
  }

 private:
  struct Reader {
    bool known = false;
    int piece = 0;
    std::optional<Clock::time_point> waitingSince;
  };

  int PieceOf(uint64_t at) const { return static_cast<int>((offset_ + std::min(at, size_)) / pieceBytes_); }
  bool HasPiece(int piece) const {
    const int i = piece - firstPiece_;
    return i >= 0 && i < static_cast<int>(have_.size()) && have_[static_cast<size_t>(i)];
  }
  uint64_t Overlap(int piece) const {
    const uint64_t begin = std::max<uint64_t>(uint64_t(piece) * pieceBytes_, offset_);
    const uint64_t end = std::min<uint64_t>(uint64_t(piece + 1) * pieceBytes_, offset_ + size_);
    return end > begin ? end - begin : 0;
  }
  uint64_t HaveLocked(uint64_t at) const {
    if (at >= size_) return 0;
    int piece = PieceOf(at);
    if (!HasPiece(piece)) return 0;
    // Far enough for any one read; the next read asks again.
    constexpr uint64_t kLookAhead = 64u << 20;
    uint64_t end = uint64_t(piece + 1) * pieceBytes_ - offset_;
    while (end < size_ && end - at < kLookAhead && HasPiece(++piece)) end += pieceBytes_;
    return std::min(end, size_) - at;
  }
  int WindowPieces() const {
    const uint64_t bytes = uint64_t{bitrate_} / 8 * kWindowSeconds;
    return static_cast<int>(std::max<uint64_t>(1, (bytes + pieceBytes_ - 1) / pieceBytes_));
  }
  // Under mutex_: each missing piece of the window is due when the player
  // will have played the ones before it.
  // The first `skip` have theirs already.
  void SetDeadlines(int from, int skip = 0) {
    const int last = firstPiece_ + static_cast<int>(have_.size()) - 1;
    const uint64_t pieceMs = std::max<uint64_t>(1, pieceBytes_ * 8 * 1000 / bitrate_);
    const int count = WindowPieces();
    for (int k = std::max(skip, 0); k < count && from + k <= last; ++k) {
      if (HasPiece(from + k)) continue;
      const int deadline = static_cast<int>(std::min<uint64_t>(uint64_t(k) * pieceMs, 1u << 30));
      Call([&] { handle_.set_piece_deadline(lt::piece_index_t(from + k), deadline); });
    }
  }
  // A handle whose torrent was removed throws; the stream is ending then.
  template <typename F>
  static void Call(F&& f) {
    try {
      f();
    } catch (...) {
    }
  }

  const lt::torrent_handle handle_;
  const uint64_t offset_, size_, pieceBytes_;
  const int firstPiece_;
  const uint32_t bitrate_;
  const milliseconds readTimeout_;
  const bool sequential_;
  std::mutex mutex_;
  std::vector<bool> have_;  // guarded by mutex_, from the file's first piece on
  uint64_t downloaded_ = 0;  // guarded by mutex_
  std::map<const void*, Reader> readers_;  // guarded by mutex_
};

/// One torrent stream, on the alert thread only.
struct Stream {
  Stream(IStreamHost* h, const StartRequest& r) : host(h), settings(r), request(r) {}
  IStreamHost* host;
  StreamSettings settings;
  StartRequest request;
  lt::info_hash_t hashes;
  lt::torrent_handle handle;
  std::shared_ptr<CPieceMap> map;
  Clock::time_point started = Clock::now();
  bool chosen = false;     // the file is playing
  bool peersSeen = false;  // a peer was connected once
  bool noPeersSaid = false;
  bool complete = false;
  bool finished = false;  // every wanted piece passed its check (perhaps not yet written)
  // libtorrent hashes a piece from the blocks it still holds for the disk,
  // so a piece passes its check (piece_finished_alert, and for the last one
  // torrent_finished_alert too) while its last writes may still be queued.
  // Passed pieces wait here until the ledger has seen each of their writes
  // done, and are asked after each batch of alerts and at each tick.
  std::vector<int> passed;
  lt::sha1_hash storageHash;  // the ledger's name for the torrent, once its file is chosen
  bool connecting = false;
  uint32_t trackerPhase = 0;
  // "Buffer %d%%" for the first bytes: the last step said.
  int bufferSaid = -10;
  // Removal: asked, and when.
  bool removing = false;
  Clock::time_point removedAt{};
  bool removed = false;  // libtorrent let go of the torrent
};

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

// A start that waited and is not wanted any more.
void Drop(IStreamHost* host) {
  host->Ended(false);
  host->Release();
}

// What a player buffers first of a file of `size` bytes.
uint64_t FirstBytes(const StartRequest& request, uint64_t size) {
  return std::min<uint64_t>(std::max<uint64_t>(request.bufferBytes, 1), size);
}

// The torrent's info-hashes, from its metadata or its magnet link.
lt::info_hash_t HashesOf(const lt::add_torrent_params& params) {
  return params.ti ? params.ti->info_hashes() : params.info_hashes;
}

std::string HashText(const lt::info_hash_t& hashes) {
  std::ostringstream out;
  if (hashes.has_v1()) out << hashes.v1;
  else out << hashes.v2;
  return out.str();
}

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
  Clock::time_point lastFigures_{};
};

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
  // only slows the transfer down.
  pack.set_bool(lt::settings_pack::enable_outgoing_utp, settings.utp);
  pack.set_bool(lt::settings_pack::enable_incoming_utp, settings.utp);
  // Several peers behind one address (a household, one host in a test).
  pack.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, settings.peersPerIp);
  SetDeepQueues(pack);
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
  std::lock_guard<std::mutex> lock(mutex_);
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

bool CModule::Choose(Stream& s) {
  const std::shared_ptr<const lt::torrent_info> info = s.handle.torrent_file();
  if (!info) return false;
  const lt::file_storage& files = info->files();
  const int count = files.num_files();
  int chosen = -1;
  const std::string& want = s.settings.file;
  if (want.empty()) {
    for (int i = 0; i < count; ++i) {
      const lt::file_index_t f(i);
      if (files.pad_file_at(f) || (files.file_flags(f) & lt::file_storage::flag_symlink)) continue;
      if (chosen < 0 || files.file_size(f) > files.file_size(lt::file_index_t(chosen))) chosen = i;
    }
  } else if (std::all_of(want.begin(), want.end(), [](char c) { return c >= '0' && c <= '9'; }) && want.size() < 10) {
    chosen = std::stoi(want);
    if (chosen >= count || files.pad_file_at(lt::file_index_t(chosen))) chosen = -1;
  } else {
    for (int i = 0; i < count && chosen < 0; ++i) {
      const std::string path = files.file_path(lt::file_index_t(i));
      const std::string inner = path.substr(std::min(path.size(), path.find('/') + 1));
      if (path == want || (files.num_files() > 1 && inner == want)) chosen = i;
    }
  }
  if (chosen < 0) {
    Fail(s, "The torrent has no file " + (want.empty() ? std::string("to play") : want), true);
    return false;
  }
  const lt::file_index_t file(chosen);
  // A link entry is never made on disk (the session's disk I/O holds it
  // back), so it has nothing to play.
  if (files.file_flags(file) & lt::file_storage::flag_symlink) {
    Fail(s, "The torrent's file " + (want.empty() ? std::to_string(chosen) : want) + " is a link, which is not played",
         true);
    return false;
  }
  const uint64_t size = static_cast<uint64_t>(files.file_size(file));
  // What the stream's folder holds at most: the file, and what of its first
  // and last pieces belongs to its neighbours (libtorrent's part file).
  const uint64_t pieceBytes = static_cast<uint64_t>(files.piece_length());
  const uint64_t offset = static_cast<uint64_t>(files.file_offset(file));
  const uint64_t from = offset / pieceBytes * pieceBytes;
  const uint64_t to = std::min<uint64_t>((offset + size + pieceBytes - 1) / pieceBytes * pieceBytes,
                                         static_cast<uint64_t>(files.total_size()));
  const uint64_t need = std::max(size, to - from);
  const uint64_t quota = std::min(s.settings.quota ? s.settings.quota : need, s.request.quota);
  if (need > quota) {
    Fail(s, "The torrent's file is larger than the stream may keep (" + std::to_string(quota) + " bytes)", true);
    return false;
  }
  // Only the played file is fetched; what of its first and last pieces
  // belongs to its neighbours goes to libtorrent's part file.
  std::vector<lt::download_priority_t> priorities(static_cast<size_t>(count), lt::dont_download);
  priorities[static_cast<size_t>(chosen)] = lt::default_priority;
  s.handle.prioritize_files(priorities);
  // What a player buffers first comes before the rest: with deadlines
  // alone the first byte was seen to wait up to a second while the pipe
  // filled with rarest-first pieces.
  const uint64_t firstBytes = FirstBytes(s.request, size);
  for (uint64_t at = offset / pieceBytes * pieceBytes; at < offset + firstBytes; at += pieceBytes)
    s.handle.piece_priority(lt::piece_index_t(static_cast<int>(at / pieceBytes)), lt::top_priority);

  // The names passed the check; the path is still held to the folder.
  const fs::path folder = fs::path(s.request.folder).lexically_normal();
  const fs::path path = (folder / files.file_path(file)).lexically_normal();
  const auto rel = path.lexically_relative(folder);
  if (rel.empty() || *rel.begin() == ".." || rel.is_absolute()) {
    Fail(s, "Bad torrent metadata: a file name leaves the stream's folder", true);
    return false;
  }
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    Fail(s, "The torrent's file cannot be made", true);
    return false;
  }
  ::close(fd);
  s.map = std::make_shared<CPieceMap>(s.handle, files, file, s.request.bitrate, s.settings.readTimeout,
                                      s.settings.sequential);
  if (!s.host->FileChosen(path.string(), size, s.map)) {
    Fail(s, "The torrent's file cannot be played", true);
    return false;
  }
  s.chosen = true;
  // Pieces that passed before the file was chosen (Count asks whether
  // each is written). The storage is named by the torrent's best hash as
  // it is now, with its metadata: a magnet's v1 hash gives way to a v2 one.
  try {
    s.storageHash = s.handle.info_hashes().get_best();
    const lt::torrent_status st = s.handle.status(lt::torrent_handle::query_pieces);
    for (int p = 0; p < st.pieces.size(); ++p)
      if (st.pieces.get_bit(lt::piece_index_t(p))) s.passed.push_back(p);
  } catch (...) {
  }
  s.host->Phase(kPhaseLoginOk);
  s.host->StartResult(true);
  ReportBuffer(s);
  Count(s);
  return true;
}

void CModule::ReportBuffer(Stream& s) {
  if (!s.map || s.bufferSaid == 100) return;
  const uint64_t target = FirstBytes(s.request, s.map->Size());
  const uint64_t have = std::min(s.map->Have(0), target);
  const int percent = target ? static_cast<int>(have * 100 / target) : 100;
  // In steps of a tenth, then once at 100.
  if (percent == 100 || percent >= s.bufferSaid + 10) {
    s.bufferSaid = percent == 100 ? 100 : percent - percent % 10;
    s.host->Phase(kPhaseBuffer, static_cast<uint32_t>(s.bufferSaid));
  }
}

void CModule::Count(Stream& s) {
  if (s.passed.empty() || !s.map || s.removing) return;
  std::optional<uint64_t> downloaded;
  auto kept = s.passed.begin();
  for (int piece : s.passed) {
    if (!ledger_->Settled(s.storageHash, piece)) {
      *kept++ = piece;
    } else if (const auto d = s.map->Finished(piece)) {
      downloaded = d;
    }
  }
  s.passed.erase(kept, s.passed.end());
  if (downloaded) {
    s.host->Grew(*downloaded);
    ReportBuffer(s);
  }
  if (s.passed.empty() && s.finished && s.chosen && !s.complete) {
    s.complete = true;
    s.host->Ended(true);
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

void CModule::Dispatch(lt::alert* a) {
  if (auto* t = dynamic_cast<lt::torrent_alert*>(a)) {
    Stream* found = Find(t->handle);
    if (!found) return;
    Stream& s = *found;
    if (auto* removed = lt::alert_cast<lt::torrent_removed_alert>(a)) {
      (void)removed;
      s.removed = true;
      return;
    }
    if (lt::alert_cast<lt::torrent_deleted_alert>(a) || lt::alert_cast<lt::torrent_delete_failed_alert>(a)) {
      s.removed = true;
      s.removedAt = Clock::time_point{};  // the files are gone (or never will be): finish now
      return;
    }
    if (s.removing) return;
    if (lt::alert_cast<lt::metadata_received_alert>(a)) {
      const auto info = s.handle.torrent_file();
      const std::string bad = info ? CheckMetadata(*info, kMaxInfoBytes, kMaxPieceBytes) : "no metadata";
      if (!bad.empty()) return Fail(s, "Bad torrent metadata: " + bad, true);
      Choose(s);
    } else if (auto* m = lt::alert_cast<lt::metadata_failed_alert>(a)) {
      s.host->Text("Bad torrent metadata from a peer: " + m->error.message());
    } else if (auto* p = lt::alert_cast<lt::piece_finished_alert>(a)) {
      if (s.map) s.passed.push_back(static_cast<int>(p->piece_index));
    } else if (lt::alert_cast<lt::torrent_finished_alert>(a)) {
      s.finished = true;
      session_->post_torrent_updates();  // the totals of a short download, before anyone asks
      // It finishes as the last piece it wanted passes, not once written:
      // every piece not yet counted has passed, whatever news of pieces was
      // lost on the way, and counts once its writes are done.
      if (s.map) s.passed = s.map->Missing();
      Count(s);
    } else if (lt::alert_cast<lt::tracker_announce_alert>(a)) {
      if (s.trackerPhase != kPhaseStartTrack && s.trackerPhase != kPhaseTrackOk) {
        s.trackerPhase = kPhaseStartTrack;
        s.host->Phase(kPhaseStartTrack);
      }
    } else if (auto* r = lt::alert_cast<lt::tracker_reply_alert>(a)) {
      if (s.trackerPhase != kPhaseTrackOk) {
        s.trackerPhase = kPhaseTrackOk;
        s.host->Phase(kPhaseTrackOk);
      }
      if (!s.connecting && r->num_peers > 0) {
        s.connecting = true;
        s.host->Phase(kPhaseConnectPeers);
      }
    } else if (auto* e = lt::alert_cast<lt::tracker_error_alert>(a)) {
      if (s.trackerPhase != kPhaseTrackFailed) {
        s.trackerPhase = kPhaseTrackFailed;
        s.host->Phase(kPhaseTrackFailed);
        const std::string reason = e->failure_reason();
        s.host->Text("Tracker " + std::string(e->tracker_url()) + ": " + (reason.empty() ? e->error.message() : reason));
      }
    } else if (auto* fe = lt::alert_cast<lt::file_error_alert>(a)) {
      Fail(s, "The torrent's data cannot be written: " + fe->error.message(), !s.chosen);
    } else if (auto* te = lt::alert_cast<lt::torrent_error_alert>(a)) {
      Fail(s, "The torrent failed: " + te->error.message(), !s.chosen);
    }
    return;
  }
  if (lt::alert_cast<lt::alerts_dropped_alert>(a)) {
    // Pieces' news may be lost: the pieces that passed are asked again
    // (a piece not yet passed may have no write on its way either).
    for (Stream& s : streams_) {
      if (!s.map || s.finished || s.removing) continue;
      try {
        const lt::torrent_status st = s.handle.status(lt::torrent_handle::query_pieces);
        s.passed.clear();
        for (int piece : s.map->Missing())
          if (piece < st.pieces.size() && st.pieces.get_bit(lt::piece_index_t(piece))) s.passed.push_back(piece);
      } catch (...) {
      }
    }
    return;
  }
  if (auto* u = lt::alert_cast<lt::state_update_alert>(a)) {
    for (const lt::torrent_status& st : u->status) {
      Stream* s = Find(st.handle);
      if (!s || s->removing) continue;
      if (st.num_peers > 0) s->peersSeen = true;
      s->host->Figures(static_cast<uint64_t>(st.total_payload_download), static_cast<uint64_t>(st.total_payload_upload),
                       static_cast<uint32_t>(st.num_peers));
    }
  }
}

void CModule::Tick() {
  const auto now = Clock::now();
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->host->Stopped()) {
      Drop(it->host);
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = streams_.begin(); it != streams_.end();) {
    Stream& s = *it;
    if (!s.removing && s.host->Stopped()) Remove(s);
    if (s.removing) {
      // Kept data needs only the removal; deleted data its deletion too,
      // unless libtorrent never reports it.
      const bool done = s.removed && (s.settings.keep || s.removedAt == Clock::time_point{} ||
                                      now - s.removedAt > kDeleteWait);
      if (done || (!s.removed && now - s.removedAt > kDeleteWait)) {
        Finish(it++);
        continue;
      }
      ++it;
      continue;
    }
    if (!s.peersSeen && !s.complete && now - s.started >= s.settings.peerTimeout) {
      if (!s.noPeersSaid) {
        s.noPeersSaid = true;
        s.host->Text("No peers for torrent " + HashText(s.hashes) + " after " +
                     std::to_string(s.settings.peerTimeout.count() / 1000.0).substr(0, 4) + " s");
      }
      if (!s.chosen) s.host->NoPeers(static_cast<uint32_t>(std::min<int64_t>(s.settings.peerTimeout.count(), 60000)));
    }
    Count(s);
    if (s.map && s.map->Waiting()) s.host->Wake();
    ++it;
  }
  if (now - lastFigures_ >= kFiguresPeriod) {
    lastFigures_ = now;
    session_->post_torrent_updates();
  }
}

void CModule::Run() {
  std::vector<lt::alert*> alerts;
  for (;;) {
    // A piece that waits for its writes hears of them by looking again.
    bool writing = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const Stream& s : streams_) writing = writing || (!s.passed.empty() && !s.removing);
    }
    session_->wait_for_alert(writing ? kWriteTick : kTick);
    std::lock_guard<std::mutex> lock(mutex_);
    if (quit_) return;
    // An exception leaving this thread would end the process: a round
    // that finds no memory is cut short, and the next one looks again.
    try {
      Round(alerts);
    } catch (...) {
    }
  }
}

void CModule::Round(std::vector<lt::alert*>& alerts) {
  session_->pop_alerts(&alerts);
  for (lt::alert* a : alerts) {
    if (trace_ && !lt::alert_cast<lt::state_update_alert>(a) && !lt::alert_cast<lt::piece_finished_alert>(a)) {
      try {
        trace_(a->message().c_str());
      } catch (...) {
      }
    }
    try {
      Dispatch(a);
    } catch (const std::bad_alloc&) {
      // The alert's news is lost: its stream fails rather than wait for
      // what it would have told.
      if (auto* t = dynamic_cast<lt::torrent_alert*>(a))
        if (Stream* s = Find(t->handle); s && !s->removing) FailAlways(*s, kNoMemory);
    } catch (...) {
      // A handle that went away under an alert: that stream ends anyway.
    }
  }
  Tick();
}

void CModule::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  for (Stream& s : streams_) Remove(s);
  // The session's end waits for the trackers at most stop_tracker_timeout.
  session_.reset();
  while (!streams_.empty()) Finish(streams_.begin());
  for (Pending& p : pending_) Drop(p.host);
  pending_.clear();
  quit_ = false;
}

}  // namespace
}  // namespace zenttorrent

extern "C" __attribute__((visibility("default"))) zenttorrent::IModule* ZentTorrentModule(uint32_t version) {
  if (version != zenttorrent::kApiVersion) return nullptr;
  // Never destroyed: the plug-in shuts it down when it goes, and its
  // threads must not meet a destructor at the process's exit before that.
  static zenttorrent::CModule* module = new zenttorrent::CModule;
  return module;
}
