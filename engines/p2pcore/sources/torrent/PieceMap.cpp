#include "PieceMap.h"

#include <algorithm>

#include "platform/Mutex.h"

namespace zenttorrent {
namespace {

// The read-ahead window without a bitrate: 20 s at 4 Mbit/s.
constexpr uint32_t kDefaultBitrate = 4'000'000;
constexpr uint32_t kWindowSeconds = 20;

}  // namespace

CPieceMap::CPieceMap(lt::torrent_handle handle, const lt::file_storage& files, lt::file_index_t file, uint32_t bitrate,
                     std::chrono::milliseconds readTimeout, bool sequential)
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
  }
  return downloaded_;
}

uint64_t CPieceMap::Have(uint64_t at) {
  platform::CMutexLock lock(mutex_);
  return HaveLocked(at);
}

bool CPieceMap::Want(const void* reader, uint64_t at) {
  platform::CMutexLock lock(mutex_);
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

void CPieceMap::Leave(const void* reader) {
  platform::CMutexLock lock(mutex_);
  if (readers_.erase(reader) && readers_.empty() && sequential_)
    Call([&] { handle_.unset_flags(lt::torrent_flags::sequential_download); });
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
  const uint64_t bytes = uint64_t{bitrate_} / 8 * kWindowSeconds;
  return static_cast<int>(std::max<uint64_t>(1, (bytes + pieceBytes_ - 1) / pieceBytes_));
}

void CPieceMap::SetDeadlines(int from, int skip) {
  const int last = firstPiece_ + static_cast<int>(have_.size()) - 1;
  const uint64_t pieceMs = std::max<uint64_t>(1, pieceBytes_ * 8 * 1000 / bitrate_);
  const int count = WindowPieces();
  for (int k = std::max(skip, 0); k < count && from + k <= last; ++k) {
    if (HasPiece(from + k)) continue;
    const int deadline = static_cast<int>(std::min<uint64_t>(uint64_t(k) * pieceMs, 1u << 30));
    Call([&] { handle_.set_piece_deadline(lt::piece_index_t(from + k), deadline); });
  }
}

}  // namespace zenttorrent
