#include "platform/System.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/Mutex.h"

namespace platform {

SystemTime GetSystemTime() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return {static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec)};
}

uint64_t GetTickCount64() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint32_t GetCurrentThreadId() { return static_cast<uint32_t>(::gettid()); }

uint64_t CountFromEnvironment(const char* name, uint64_t most) {
  const char* text = std::getenv(name);
  if (!text || !*text || std::strlen(text) > 12) return 0;
  uint64_t count = 0;
  for (const char* c = text; *c; ++c) {
    if (*c < '0' || *c > '9') return 0;
    count = count * 10 + static_cast<uint64_t>(*c - '0');
  }
  return count <= most ? count : 0;
}

std::tm LocalTime(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  ::localtime_r(&t, &local);
  return local;
}

std::tm UtcTime(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  return utc;
}

namespace {

// Deeper trees are left alone: each level holds a descriptor open.
constexpr int kMaxRemoveDepth = 32;

std::string TempFolder() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp == '/' ? tmp : "/tmp";
}

// The pid of a name `<prefix><pid>-...`; 0 when the name is not of that form.
pid_t OwnerPid(const char* name, const std::string& prefix) {
  if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0) return 0;
  const char* digits = name + prefix.size();
  long pid = 0;
  const char* p = digits;
  for (; *p >= '0' && *p <= '9' && p - digits < 10; ++p) pid = pid * 10 + (*p - '0');
  if (p == digits || *p != '-' || pid <= 0 || pid > 0x7FFFFFFF) return 0;
  return static_cast<pid_t>(pid);
}

// Removes the folder `name` in `parent` and what it holds, relative to open
// descriptors throughout, so that no link is ever followed and nothing
// swapped in on the way leads elsewhere. `expected` is the folder as it was
// examined; a folder that is no longer that one stays.
bool RemoveFolderAt(int parent, const char* name, const struct stat& expected, int depth) {
  if (depth > kMaxRemoveDepth) return false;
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_dev != expected.st_dev || st.st_ino != expected.st_ino) {
    ::close(fd);
    return false;
  }
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return false;
  }
  // A listing read while its entries go may skip some; another pass finds them.
  bool removed = false;
  for (int pass = 0; pass < 3 && !removed; ++pass) {
    ::rewinddir(dir);
    bool emptied = true;
    while (const dirent* entry = ::readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      struct stat inner {};
      if (::fstatat(fd, entry->d_name, &inner, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone already
      const bool gone = S_ISDIR(inner.st_mode) ? RemoveFolderAt(fd, entry->d_name, inner, depth + 1)
                                               : ::unlinkat(fd, entry->d_name, 0) == 0;
      emptied = emptied && gone;
    }
    if (!emptied) break;
    removed = ::unlinkat(parent, name, AT_REMOVEDIR) == 0;
  }
  ::closedir(dir);
  return removed;
}

}  // namespace

std::optional<std::string> MakePrivateTempFolder(const std::string& prefix) {
  std::string pattern = TempFolder() + "/" + prefix + std::to_string(::getpid()) + "-XXXXXX";
  if (!::mkdtemp(pattern.data())) return std::nullopt;
  return pattern;
}

size_t RemoveOrphanedTempFolders(const std::string& prefix) {
  const int top = ::open(TempFolder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return 0;
  DIR* listing = ::fdopendir(top);
  if (!listing) {
    ::close(top);
    return 0;
  }
  size_t removed = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const pid_t pid = OwnerPid(entry->d_name, prefix);
    if (pid == 0) continue;
    struct stat st {};
    if (::fstatat(top, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // Only a process that is certainly gone; one of another user answers EPERM.
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    if (RemoveFolderAt(top, entry->d_name, st, 0)) ++removed;
  }
  ::closedir(listing);
  return removed;
}

// glibc gives threads arenas of their own, up to eight per core, and each
// reserves 64 MiB of address space: with a loop thread per core and the
// doors' workers, an idle service took over a GiB of it, which a limit on
// address space (some desktops and containers set one) turns into refused
// streams. The service's threads mostly wait on sockets and allocate little;
// two arenas keep the few busy ones from queueing on one lock. The choice is
// the process's, so the program makes it, not a library it loads.
constexpr int kHeapArenas = 2;

void LimitHeapArenas() { ::mallopt(M_ARENA_MAX, kHeapArenas); }

void TrimWorkingSet() { ::malloc_trim(0); }

bool CloseStandardOutput(const char* program) {
  const bool pending = __fpending(stdout) != 0;
  const bool failedBefore = std::ferror(stdout) != 0;
  errno = 0;
  const bool closeFailed = std::fclose(stdout) != 0;
  const int error = errno;
  if (!failedBefore && !(closeFailed && (pending || error != EBADF))) return true;
  // A failure seen before the close may have left no errno behind.
  if (error != 0 && error != EBADF)
    std::fprintf(stderr, "%s: write error: %s\n", program, std::strerror(error));
  else
    std::fprintf(stderr, "%s: write error\n", program);
  return false;
}

bool StandardErrorIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (!stream || !*stream) return false;
  unsigned long long device = 0, inode = 0;
  char end = 0;
  if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &end) != 2) return false;
  struct stat st {};
  return ::fstat(STDERR_FILENO, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

namespace {

// A trim walks the whole heap: a burst of requests (a thousand streams
// stopped at once) is served by one trim a second, the last one after the
// last request.
class CTrimmer {
 public:
  static constexpr std::chrono::seconds kPeriod{1};

  ~CTrimmer() {
    {
      platform::CMutexLock lock(mutex_);
      quit_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  void Request() {
    platform::CMutexLock lock(mutex_);
    if (quit_ || pending_) return;
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread(&CTrimmer::Run, this);
      } catch (...) {
        lock.Unlock();
        TrimWorkingSet();  // no thread to be had: trim now, as before
        return;
      }
    }
    pending_ = true;
    due_ = std::chrono::steady_clock::now() + kPeriod;
    wake_.notify_one();
  }

 private:
  void Run() {
    platform::CMutexLock lock(mutex_);
    while (!quit_) {
      if (!pending_) {
        wake_.wait(lock.Native());
        continue;
      }
      while (!quit_ && wake_.wait_until(lock.Native(), due_) != std::cv_status::timeout) {
      }
      if (quit_) break;
      pending_ = false;
      lock.Unlock();
      TrimWorkingSet();
      lock.Lock();
    }
  }

  platform::CMutex mutex_;
  std::condition_variable wake_;
  bool pending_ GUARDED_BY(mutex_) = false;
  bool quit_ GUARDED_BY(mutex_) = false;
  std::chrono::steady_clock::time_point due_ GUARDED_BY(mutex_);
  std::thread thread_;
};

}  // namespace

void TrimWorkingSetSoon() {
  static CTrimmer trimmer;
  trimmer.Request();
}

bool IsPrivateFolder(const std::string& path) {
  struct stat st {};
  if (path.empty() || path[0] != '/' || ::lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != ::geteuid()) return false;
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return false;
  return ::access(path.c_str(), R_OK | W_OK | X_OK) == 0;
}

std::optional<std::string> GetRuntimeFolder() {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && IsPrivateFolder(xdg)) return std::string(xdg);

  const std::string uid = std::to_string(::geteuid());
  const std::string runUser = "/run/user/" + uid;
  if (IsPrivateFolder(runUser)) return runUser;

  const std::string fallback = "/tmp/zentstream-" + uid;
  if (::mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  if (!IsPrivateFolder(fallback)) return std::nullopt;
  return fallback;
}

std::string SystemServiceFolder() {
  const char* dir = std::getenv("ZENTSTREAM_SYSTEM_RUNTIME_DIR");
  return dir && *dir == '/' ? dir : "/run/zentstream";
}

bool IsTrustedServiceFolder(const std::string& path) {
  struct stat st {};
  if (path.empty() || path[0] != '/' || ::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::vector<std::string> ServiceFolders() {
  std::vector<std::string> folders;
  if (auto own = GetRuntimeFolder()) folders.push_back(std::move(*own));
  const std::string system = SystemServiceFolder();
  if (folders.empty() || folders.front() != system) folders.push_back(system);
  return folders;
}

}  // namespace platform
