#include "CacheFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace p2pcore {
namespace {

constexpr char kPrefix[] = "zentstream-http-";
constexpr size_t kRandomPart = 6;  // mkdtemp's XXXXXX
// Our folders hold files only; anything nested deeper than this is not
// of our making and is left.
constexpr int kMaxDepth = 8;

// The owner's pid in a name of ours, or 0 when the name is not one.
pid_t OwnerOf(const char* name) {
  const size_t prefix = sizeof kPrefix - 1;
  const size_t length = std::strlen(name);
  if (length < prefix + 2 + kRandomPart || std::strncmp(name, kPrefix, prefix) != 0) return 0;
  const size_t dash = length - kRandomPart - 1;
  if (name[dash] != '-') return 0;
  long long pid = 0;
  for (size_t i = prefix; i < dash; ++i) {
    if (name[i] < '0' || name[i] > '9' || pid > 1 << 30) return 0;
    pid = pid * 10 + (name[i] - '0');
  }
  return static_cast<pid_t>(pid);
}

// Empties the folder open as `folder` (closed here) without following a
// link; false when anything stays in it.
bool Empty(int folder, int depth) {
  DIR* listing = ::fdopendir(folder);
  if (!listing) {
    ::close(folder);
    return false;
  }
  bool empty = true;
  while (const dirent* entry = ::readdir(listing)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    struct stat info {};
    if (::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(info.st_mode)) {
      // unlinkat removes a link itself, never what it points to.
      empty = ::unlinkat(folder, name, 0) == 0 && empty;
      continue;
    }
    const int inner = depth < kMaxDepth ? ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
    empty = inner >= 0 && Empty(inner, depth + 1) && ::unlinkat(folder, name, AT_REMOVEDIR) == 0 && empty;
  }
  ::closedir(listing);
  return empty;
}

}  // namespace

std::string CacheRoot() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

std::string MakeCacheFolder(const std::string& root) {
  std::string pattern = root + "/" + kPrefix + std::to_string(::getpid()) + "-" + std::string(kRandomPart, 'X');
  return ::mkdtemp(pattern.data()) ? pattern : std::string();  // mkdtemp makes it 0700
}

void RemoveLeftovers(const std::string& root) {
  const int parent = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return;
  DIR* listing = ::fdopendir(parent);
  if (!listing) {
    ::close(parent);
    return;
  }
  const uid_t self = ::geteuid();
  while (const dirent* entry = ::readdir(listing)) {
    const pid_t owner = OwnerOf(entry->d_name);
    if (owner <= 0 || owner == ::getpid() || ::kill(owner, 0) == 0 || errno != ESRCH) continue;
    const int folder = ::openat(parent, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) continue;
    // Whose it is, asked of the folder that was opened, not of the name.
    struct stat info {};
    if (::fstat(folder, &info) != 0 || info.st_uid != self) {
      ::close(folder);
      continue;
    }
    if (Empty(folder, 0)) ::unlinkat(parent, entry->d_name, AT_REMOVEDIR);
  }
  ::closedir(listing);
}

namespace {

// What killed processes left goes when a process first loads the engine.
[[maybe_unused]] const bool kLeftoversRemoved = (RemoveLeftovers(CacheRoot()), true);

}  // namespace

}  // namespace p2pcore
