// The torrent module's alert thread: libtorrent's news handed to the
// streams. A stream plays one file of its torrent while it downloads: the
// pieces from each reader's position get deadlines, and the play server
// asks the piece map what is there.
#include "TorrentModule.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sstream>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "TorrentNames.h"
#include "zentstream/phases.h"

namespace zenttorrent {

namespace fs = std::filesystem;
using Clock = CPieceMap::Clock;
using std::chrono::milliseconds;

using namespace enginephase;

namespace {

constexpr milliseconds kFiguresPeriod{500};
constexpr milliseconds kDeleteWait{5000};  // a removal whose files libtorrent never reports deleted

// What a player buffers first of a file of `size` bytes.
uint64_t FirstBytes(const StartRequest& request, uint64_t size) {
  return std::min<uint64_t>(std::max<uint64_t>(request.bufferBytes, 1), size);
}

}  // namespace

bool CModule::Choose(Stream& s) {
  const std::shared_ptr<const lt::torrent_info> info = s.info;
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
  // belongs to its neighbours goes to libtorrent's part file. Its pieces
  // are at the lowest level, so that the players' windows have every
  // level above it (PieceMap.cpp).
  std::vector<lt::download_priority_t> priorities(static_cast<size_t>(count), lt::dont_download);
  priorities[static_cast<size_t>(chosen)] = lt::low_priority;
  s.handle.prioritize_files(priorities);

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
  // What a player buffers first is asked for before any player comes.
  s.map = std::make_shared<CPieceMap>(s.handle, files, file, s.request.bitrate, FirstBytes(s.request, size),
                                      s.settings.readTimeout);
  if (!s.host->FileChosen(path.string(), size, s.map)) {
    Fail(s, "The torrent's file cannot be played", true);
    return false;
  }
  s.chosen = true;
  // The storage is named by the torrent's best hash as it is now, with its
  // metadata: a magnet's v1 hash gives way to a v2 one. Pieces that passed
  // before the file was chosen were kept in `passed`; those of resume data
  // come in the next posted status (Count asks whether each is written).
  s.storageHash = info->info_hashes().get_best();
  PostUpdates();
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

void CModule::Metadata(Stream& s) {
  if (s.metadataChecked || !s.info) return;
  s.metadataChecked = true;
  const std::string bad = CheckMetadata(*s.info, kMaxInfoBytes, kMaxPieceBytes);
  if (!bad.empty()) return Fail(s, "Bad torrent metadata: " + bad, true);
  Choose(s);
}

void CModule::PostUpdates() {
  // Every status carries the pieces and the metadata: a bitfield and a
  // pointer, for the torrents that changed since the last post.
  session_->post_torrent_updates(lt::torrent_handle::query_pieces | lt::torrent_handle::query_torrent_file);
}

void CModule::Status(Stream& s, const lt::torrent_status& st) {
  if (st.num_peers > 0) s.peersSeen = true;
  s.host->Figures(static_cast<uint64_t>(st.total_payload_download), static_cast<uint64_t>(st.total_payload_upload),
                  static_cast<uint32_t>(st.num_peers));
  if (!s.info && st.has_metadata) {
    s.info = st.torrent_file.lock();
    Metadata(s);
  }
  if (!s.map || s.removing || s.finished) return;
  // Pieces libtorrent has that the map does not: news that was lost, or
  // pieces a resumed torrent had from the start. When that is every one of
  // the file's, the torrent has finished for the stream.
  bool all = true;
  for (int piece : s.map->Missing()) {
    if (piece >= st.pieces.size() || !st.pieces.get_bit(lt::piece_index_t(piece))) {
      all = false;
    } else if (std::find(s.passed.begin(), s.passed.end(), piece) == s.passed.end()) {
      s.passed.push_back(piece);
    }
  }
  if (all) s.finished = true;
  Count(s);
}

void CModule::Tracker(Stream& s, const lt::alert* a) {
  const auto* t = static_cast<const lt::tracker_alert*>(a);
  const auto key = [t](lt::protocol_version version) {
    std::ostringstream out;
    out << t->tracker_url() << ' ' << t->local_endpoint << ' ' << static_cast<int>(version);
    return out.str();
  };
  if (auto* announce = lt::alert_cast<lt::tracker_announce_alert>(a)) {
    if (s.announcing.empty()) {
      s.roundOk = false;
      s.roundError.clear();
      s.roundErrorSkipped = false;
    }
    s.announcing.insert(key(announce->version));
    if (s.trackerPhase != kPhaseStartTrack && s.trackerPhase != kPhaseTrackOk) {
      s.trackerPhase = kPhaseStartTrack;
      s.host->Phase(kPhaseStartTrack);
    }
  } else if (auto* r = lt::alert_cast<lt::tracker_reply_alert>(a)) {
    s.announcing.erase(key(r->version));
    s.roundOk = true;
    if (s.trackerPhase != kPhaseTrackOk) {
      s.trackerPhase = kPhaseTrackOk;
      s.host->Phase(kPhaseTrackOk);
    }
    if (!s.connecting && r->num_peers > 0) {
      s.connecting = true;
      s.host->Phase(kPhaseConnectPeers);
    }
  } else if (auto* e = lt::alert_cast<lt::tracker_error_alert>(a)) {
    // One listener's announce failed (one that cannot reach the tracker
    // is skipped as unreachable): the round fails only when no other one
    // got an answer.
    s.announcing.erase(key(e->version));
    // The round's text is its first failure, one of a listener that tried
    // before one that was skipped.
    const bool skipped = e->error == lt::errors::announce_skipped;
    if (s.roundError.empty() || (s.roundErrorSkipped && !skipped)) {
      const std::string reason = e->failure_reason();
      s.roundError = "Tracker " + std::string(e->tracker_url()) + ": " + (reason.empty() ? e->error.message() : reason);
      s.roundErrorSkipped = skipped;
    }
    if (s.announcing.empty() && !s.roundOk && s.trackerPhase != kPhaseTrackFailed) {
      s.trackerPhase = kPhaseTrackFailed;
      s.host->Phase(kPhaseTrackFailed);
      s.host->Text(s.roundError);
    }
  }
}

void CModule::Dispatch(lt::alert* a) {
  if (auto* added = lt::alert_cast<lt::add_torrent_alert>(a)) {
    if (Stream* s = Adding(added->params.userdata)) Added(*s, added->handle, added->error);
    return;
  }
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
    if (auto* saved = lt::alert_cast<lt::save_resume_data_alert>(a)) {
      if (!s.saving) return;
      try {
        SaveResume(s, saved->params);
      } catch (...) {
      }
      return LetGo(s);
    }
    if (lt::alert_cast<lt::save_resume_data_failed_alert>(a)) {
      if (s.saving) LetGo(s);
      return;
    }
    if (s.removing) return;
    if (lt::alert_cast<lt::metadata_received_alert>(a)) {
      // The metadata itself comes in the torrent's status.
      PostUpdates();
    } else if (auto* m = lt::alert_cast<lt::metadata_failed_alert>(a)) {
      s.host->Text("Bad torrent metadata from a peer: " + m->error.message());
    } else if (lt::alert_cast<lt::file_prio_alert>(a)) {
      if (s.map) s.map->Reask();
    } else if (auto* p = lt::alert_cast<lt::piece_finished_alert>(a)) {
      // Kept before the file is chosen too: Count looks once it is.
      s.passed.push_back(static_cast<int>(p->piece_index));
    } else if (lt::alert_cast<lt::torrent_finished_alert>(a)) {
      s.finished = true;
      PostUpdates();  // the totals of a short download, before anyone asks
      // It finishes as the last piece it wanted passes, not once written:
      // every piece not yet counted has passed, whatever news of pieces was
      // lost on the way, and counts once its writes are done.
      if (s.map) s.passed = s.map->Missing();
      Count(s);
    } else if (lt::alert_cast<lt::tracker_announce_alert>(a) || lt::alert_cast<lt::tracker_reply_alert>(a) ||
               lt::alert_cast<lt::tracker_error_alert>(a)) {
      Tracker(s, a);
    } else if (auto* fe = lt::alert_cast<lt::file_error_alert>(a)) {
      Fail(s, "The torrent's data cannot be written: " + fe->error.message(), !s.chosen);
    } else if (auto* te = lt::alert_cast<lt::torrent_error_alert>(a)) {
      Fail(s, "The torrent failed: " + te->error.message(), !s.chosen);
    }
    return;
  }
  if (auto* dropped = lt::alert_cast<lt::alerts_dropped_alert>(a)) {
    if (dropped->dropped_alerts.test(static_cast<size_t>(lt::add_torrent_alert::alert_type))) FindAdded();
    // Pieces' news may be lost: what passed comes in the next status (a
    // piece that passes makes its torrent's status change).
    PostUpdates();
    return;
  }
  if (auto* u = lt::alert_cast<lt::state_update_alert>(a)) {
    for (const lt::torrent_status& st : u->status) {
      Stream* s = Find(st.handle);
      if (s && !s->removing) Status(*s, st);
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
    if (s.removing && (s.adding || s.saving)) {
      // Kept until its add_torrent_alert names it; removed without its
      // resume data when that does not come.
      if (s.saving && now - s.removedAt > kDeleteWait) LetGo(s);
      ++it;
      continue;
    }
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
    PostUpdates();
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

}  // namespace zenttorrent
