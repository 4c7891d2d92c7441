#include "VodFileSource.h"

#include <algorithm>
#include <new>

#include "Session.h"

namespace p2pcore {
namespace {

// How long a read waits for bytes still downloading before it answers 0;
// the caller comes back for them.
constexpr std::chrono::milliseconds kReadWait{50};
constexpr uint32_t kMaxRead = 1u << 30;

}  // namespace

CVodFileReader::~CVodFileReader() { session_->Cache().Leave(this); }

uint64_t CVodFileReader::GetSize() {
  return session_->GetMode() == CSession::Mode::kVod ? session_->Cache().Size() : 0;
}

int32_t CVodFileReader::Read(uint32_t offLow, uint32_t offHigh, void* buf, uint32_t len) {
  if (!buf) return -1;
  const CSession::Mode mode = session_->GetMode();
  if (mode == CSession::Mode::kLive || mode == CSession::Mode::kFailed) return -1;
  const uint64_t at = (uint64_t{offHigh} << 32) | offLow;
  CCacheFile& cache = session_->Cache();
  if (!cache.Want(this, at)) return -1;
  // A reader past the cache moves an HTTP download as a player does.
  if (mode == CSession::Mode::kVod && session_->Seekable() && at < cache.Size() &&
      cache.Have(at) == 0 && wanted_.exchange(at) != at)
    session_->Want(at);
  return static_cast<int32_t>(cache.Read(at, buf, std::min(len, kMaxRead), kReadWait));
}

zentcore::IVodFileReader* CVodFileSource::OpenReader(uint32_t, uint32_t, uint32_t) {
  auto* reader = new (std::nothrow) CVodFileReader(session_);
  if (!reader) return nullptr;
  try {
    readers_.emplace_back(reader);
  } catch (...) {
    delete reader;
    return nullptr;
  }
  return reader;
}

}  // namespace p2pcore
