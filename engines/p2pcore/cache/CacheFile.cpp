#include "CacheFile.h"

#include "platform/Mutex.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace p2pcore {
namespace {

// What the caches leave free by default: enough for the machine to go on,
// without keeping a small file system from playing at all.
constexpr uint64_t kDefaultReserve = 256u << 20;
constexpr uint64_t kDefaultReserveShare = 20;
// How much is written between two looks at the file system's free space.
constexpr uint64_t kSpaceStep = 4u << 20;

// The file system's size and what an unprivileged writer may still use of
// it; false when the file system does not say.
bool Space(int fd, uint64_t* total, uint64_t* available) {
  struct statvfs fs {};
  if (::fstatvfs(fd, &fs) != 0) return false;
  *total = uint64_t{fs.f_blocks} * fs.f_frsize;
  *available = uint64_t{fs.f_bavail} * fs.f_frsize;
  return true;
}

}  // namespace

CCacheFile::~CCacheFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool CCacheFile::Create(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  return fd_ >= 0;
}

void CCacheFile::SetBudget(std::optional<uint64_t> quota, std::optional<uint64_t> reserve) {
  uint64_t total = 0, available = 0;
  Space(fd_, &total, &available);
  reserve_ = reserve ? *reserve : std::min(kDefaultReserve, total / kDefaultReserveShare);
  quota_ = quota ? *quota : available - std::min(available, reserve_);
}

bool CCacheFile::WriteAt(uint64_t at, const char* data, size_t size) {
  if (!Write(at, data, size)) {
    refused_ = true;
    return false;
  }
  return true;
}

bool CCacheFile::Write(uint64_t at, const char* data, size_t size) {
  const uint64_t begin = at;
  uint64_t fresh = 0;
  {
    // One writer: what it finds missing now is still missing when it adds it.
    platform::CMutexLock lock(rangesMutex_);
    fresh = ranges_.Missing(at, at + size);
  }
  // The budget counts what the file holds: bytes written again take no more.
  if (fresh > quota_ - std::min<uint64_t>(downloaded_, quota_)) return false;
  // Looked at again each time the room last seen is used up: other writers
  // share the file system. Asking for every write would cost a statfs per
  // piece of the download.
  if (fresh > room_) {
    uint64_t total = 0, available = 0;
    if (!Space(fd_, &total, &available) || available < reserve_ || available - reserve_ < fresh) return false;
    room_ = std::min<uint64_t>(available - reserve_, std::max<uint64_t>(fresh, kSpaceStep));
  }
  room_ -= fresh;
  while (size > 0) {
    const ssize_t n = ::pwrite(fd_, data, size, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
    at += static_cast<uint64_t>(n);
  }
  {
    // Published under the lock, so a reader that just found nothing and is
    // about to wait cannot miss the wake-up.
    std::lock_guard<std::mutex> lock(mutex_);
    platform::CMutexLock ranges(rangesMutex_);
    ranges_.Add(begin, at);
    downloaded_ = ranges_.Held();
  }
  grown_.notify_all();
  return true;
}

uint64_t CCacheFile::Gap(uint64_t from, uint64_t* end) const {
  platform::CMutexLock lock(rangesMutex_);
  return ranges_.Gap(from, size_, end);
}

bool CCacheFile::Reaches(uint64_t at) const { return at == 0 || Have(at - 1) > 0; }

void CCacheFile::SetSize(uint64_t size) { size_ = size; }

void CCacheFile::Adopt(int fd, uint64_t size) {
  // No reader has used the cache file: none reads before bytes are there.
  const int created = fd_.exchange(fd);
  if (created >= 0) ::close(created);
  size_ = size;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    platform::CMutexLock ranges(rangesMutex_);
    ranges_.Add(0, size);
    downloaded_ = size;
  }
  grown_.notify_all();
}

void CCacheFile::AdoptPieces(int fd, uint64_t size, std::shared_ptr<zenttorrent::IPieceMap> map) {
  const int created = fd_.exchange(fd);
  if (created >= 0) ::close(created);
  size_ = size;
  mapOwner_ = std::move(map);
  map_.store(mapOwner_.get(), std::memory_order_release);
}

void CCacheFile::Grew(uint64_t downloaded) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    downloaded_ = downloaded;
  }
  grown_.notify_all();
}

uint64_t CCacheFile::Have(uint64_t at) const {
  if (zenttorrent::IPieceMap* map = map_.load(std::memory_order_acquire)) return map->Have(at);
  platform::CMutexLock lock(rangesMutex_);
  return ranges_.Run(at);
}

bool CCacheFile::Want(const void* reader, uint64_t at) {
  zenttorrent::IPieceMap* map = map_.load(std::memory_order_acquire);
  return !map || map->Want(reader, at);
}

void CCacheFile::Leave(const void* reader) {
  if (zenttorrent::IPieceMap* map = map_.load(std::memory_order_acquire)) map->Leave(reader);
}

void CCacheFile::End() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
  }
  grown_.notify_all();
}

int64_t CCacheFile::Read(uint64_t at, void* out, size_t size, std::chrono::milliseconds wait) {
  if (size == 0) return 0;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    grown_.wait_for(lock, wait, [&] { return Have(at) > 0 || ended_; });
  }
  const uint64_t have = Have(at);
  if (have == 0) return ended_ || (size_ && at >= size_) ? -1 : 0;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(size, have));
  for (;;) {
    const ssize_t got = ::pread(fd_, out, n, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    return got < 0 ? -1 : got;
  }
}

}  // namespace p2pcore
