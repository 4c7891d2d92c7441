#include "PieceMap.h"

#include <algorithm>

#include "SessionQueues.h"
#include "platform/Mutex.h"

namespace zenttorrent {
namespace {

// The read-ahead window without a bitrate: 20 s at 4 Mbit/s.
constexpr uint32_t kDefaultBitrate = 4'000'000;
constexpr uint32_t kWindowSeconds = 20;
// What one peer's request queue holds at most; a window spans twice what
// the swarm's queues hold at the rate seen, up to twice this.
constexpr uint64_t kQueueCapBytes = uint64_t{kMaxRequestsOut} * kBlockBytes;
// How often the rate is taken, and how much a new figure weighs.
constexpr std::chrono::milliseconds kRatePeriod{250};
constexpr double kRateWeight = 0.5;
// How far a window reaches, in windows, past pieces that came early.
constexpr int kReach = 4;
// libtorrent's picker takes the pieces of one priority in random order,
// and every piece with a deadline gets the top one: within a window the
// priority falls with the rank among its missing pieces, a level each for
// the nearest three, then one for the next two, the next four and the
// rest, so that the nearest come first. Outside the windows the played
// file's pieces are at the lowest level (TorrentAlerts.cpp), rarest first.
lt::download_priority_t LevelAt(int rank) {
  int level = 7 - std::min(rank, 3);
  for (int band = (rank - 1) >> 2; band > 0 && level > 2; band >>= 1) --level;
  return lt::download_priority_t(static_cast<std::uint8_t>(level));
}

}  // namespace

CPieceMap::CPieceMap(lt::torrent_handle handle, const lt::file_storage& files, lt::file_index_t file, uint32_t bitrate,
                     uint64_t firstBytes, std::chrono::milliseconds readTimeout)
    : handle_(std::move(handle)),
      offset_(static_cast<uint64_t>(files.file_offset(file))),
      size_(static_cast<uint64_t>(files.file_size(file))),
      pieceBytes_(static_cast<uint64_t>(files.piece_length())),
      firstPiece_(static_cast<int>(offset_ / pieceBytes_)),
      bitrate_(bitrate ? bitrate : kDefaultBitrate),
      openingPieces_(static_cast<int>(
          (offset_ + std::max<uint64_t>(1, std::min(firstBytes, size_)) - 1) / pieceBytes_ - offset_ / pieceBytes_ + 1)),
      readTimeout_(readTimeout) {
  const uint64_t end = size_ ? offset_ + size_ - 1 : offset_;
  have_.assign(static_cast<size_t>(end / pieceBytes_) + 1 - static_cast<size_t>(firstPiece_), false);
  platform::CMutexLock lock(mutex_);
  Ask();
}

std::vector<int> CPieceMap::Missing() {
  platform::CMutexLock lock(mutex_);
  std::vector<int> missing;
  for (size_t i = 0; i < have_.size(); ++i)
    if (!have_[i]) missing.push_back(firstPiece_ + static_cast<int>(i));
  return missing;
}

std::optional<uint64_t> CPieceMap::Finished(int piece) {
  platform::CMutexLock lock(mutex_);
  if (piece < firstPiece_ || piece - firstPiece_ >= static_cast<int>(have_.size())) return std::nullopt;
  auto slot = have_.begin() + (piece - firstPiece_);
  if (!*slot) {
    *slot = true;
    downloaded_ += Overlap(piece);
    const bool asked = asked_.erase(piece) > 0;
    const auto now = Clock::now();
    if (sampledAt_ == Clock::time_point{}) {
      sampledAt_ = now;
      sampledBytes_ = downloaded_;
    } else if (now - sampledAt_ >= kRatePeriod) {
      const double seen = (downloaded_ - sampledBytes_) / std::chrono::duration<double>(now - sampledAt_).count();
      rate_ = rate_ == 0 ? seen : rate_ + kRateWeight * (seen - rate_);
      sampledAt_ = now;
      sampledBytes_ = downloaded_;
      // The windows follow the rate.
      if (!readers_.empty()) Ask();
    } else if (asked && !readers_.empty()) {
      Ask();  // the window reaches one piece further
    }
  }
  return downloaded_;
}

uint64_t CPieceMap::Have(uint64_t at) {
  platform::CMutexLock lock(mutex_);
  return HaveLocked(at);
}

bool CPieceMap::Want(const void* reader, uint64_t at) {
  platform::CMutexLock lock(mutex_);
  Reader& r = readers_[reader];
  const int piece = PieceOf(at);
  if (!r.known || piece != r.piece || opening_) {
    r.known = true;
    r.piece = piece;
    opening_ = false;
    Ask();
  }
  if (HaveLocked(at) > 0 || at >= size_) {
    r.waitingSince.reset();
    return true;
  }
  const auto now = Clock::now();
  if (!r.waitingSince) r.waitingSince = now;
  return now - *r.waitingSince < readTimeout_;
}

void CPieceMap::Leave(const void* reader) {
  platform::CMutexLock lock(mutex_);
  if (!readers_.erase(reader)) return;
  Ask();
}

void CPieceMap::Reask() {
  platform::CMutexLock lock(mutex_);
  Forget();
  Ask();
}

void CPieceMap::Forget() {
  Call([&] { handle_.clear_piece_deadlines(); });
  asked_.clear();
}

bool CPieceMap::Waiting() {
  platform::CMutexLock lock(mutex_);
  return std::any_of(readers_.begin(), readers_.end(), [](const auto& r) { return r.second.waitingSince.has_value(); });
}

uint64_t CPieceMap::Overlap(int piece) const {
  const uint64_t begin = std::max<uint64_t>(uint64_t(piece) * pieceBytes_, offset_);
  const uint64_t end = std::min<uint64_t>(uint64_t(piece + 1) * pieceBytes_, offset_ + size_);
  return end > begin ? end - begin : 0;
}

uint64_t CPieceMap::HaveLocked(uint64_t at) const {
  if (at >= size_) return 0;
  int piece = PieceOf(at);
  if (!HasPiece(piece)) return 0;
  // Far enough for any one read; the next read asks again.
  constexpr uint64_t kLookAhead = 64u << 20;
  uint64_t end = uint64_t(piece + 1) * pieceBytes_ - offset_;
  while (end < size_ && end - at < kLookAhead && HasPiece(++piece)) end += pieceBytes_;
  return std::min(end, size_) - at;
}

int CPieceMap::WindowPieces() const {
  const uint64_t playing = uint64_t{bitrate_} / 8 * kWindowSeconds;
  const uint64_t queued = 2 * std::min<uint64_t>(static_cast<uint64_t>(rate_) * kRequestQueueSeconds, kQueueCapBytes);
  const uint64_t bytes = std::max(playing, queued);
  return static_cast<int>(std::max<uint64_t>(1, (bytes + pieceBytes_ - 1) / pieceBytes_));
}

// A window counts missing pieces: one that came early makes room for the
// next, so the requests out stay the reader's own while its nearest piece
// is late. It reaches no further than kReach windows.
void CPieceMap::AddWindow(std::map<int, Asked>& wanted, int from, int count) const {
  const uint64_t pieceMs = std::max<uint64_t>(1, pieceBytes_ * 8 * 1000 / bitrate_);
  for (int k = 0, rank = 0; rank < count && k < kReach * count && from + k <= LastPiece(); ++k) {
    if (HasPiece(from + k)) continue;
    const int deadline = static_cast<int>(std::min<uint64_t>(uint64_t(k) * pieceMs, 1u << 30));
    const Asked asked{deadline, LevelAt(rank++)};
    auto [it, added] = wanted.emplace(from + k, asked);
    if (!added) it->second = {std::min(it->second.deadline, deadline), std::max(it->second.level, asked.level)};
  }
}

std::map<int, CPieceMap::Asked> CPieceMap::Windows() const {
  std::map<int, Asked> wanted;
  if (opening_) AddWindow(wanted, firstPiece_, openingPieces_);
  const int count = WindowPieces();
  for (const auto& entry : readers_)
    if (entry.second.known) AddWindow(wanted, entry.second.piece, count);
  return wanted;
}

bool CPieceMap::Held(const std::map<int, Asked>& wanted, int piece, int reach) const {
  if (wanted.count(piece)) return true;
  for (const auto& entry : readers_) {
    const Reader& r = entry.second;
    if (r.known && piece >= r.piece && piece < r.piece + 2 * reach) return true;
  }
  return false;
}

void CPieceMap::Ask() {
  const std::map<int, Asked> wanted = Windows();
  // A piece asked for that no window holds now: the reader went or moved
  // away from it. Everything is asked anew, so that libtorrent cancels the
  // requests out for it (and for any other piece outside the windows).
  // A window that only shrank (the rate fell) keeps what it asked.
  const int reach = kReach * WindowPieces();
  bool left = false;
  for (const auto& entry : asked_) left = left || !Held(wanted, entry.first, reach);
  // Cleared deadlines leave their pieces at the lowest level, with the
  // rest of the file.
  if (left) Forget();
  for (const auto& entry : wanted) {
    const int piece = entry.first;
    const Asked& ask = entry.second;
    auto [it, added] = asked_.emplace(piece, ask);
    if (added) Call([&] { handle_.set_piece_deadline(lt::piece_index_t(piece), ask.deadline); });
    else if (it->second.level == ask.level) continue;
    it->second.level = ask.level;
    // After the deadline, which set the top priority.
    if (added && ask.level == lt::top_priority) continue;
    Call([&] { handle_.piece_priority(lt::piece_index_t(piece), ask.level); });
  }
}

}  // namespace zenttorrent
