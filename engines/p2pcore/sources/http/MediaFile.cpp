#include "MediaFile.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "platform/Curl.h"

namespace p2pcore {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { platform::Curl()->url_cleanup(url); }
};
struct TextDeleter {
  void operator()(char* text) const { platform::Curl()->free(text); }
};

// The decoded path of a file: URL on this machine; empty when it is not one
// (another host, a zero byte, not a URL at all).
std::string LocalPath(const std::string& url) {
  const platform::CurlApi* curl = platform::Curl();
  if (!curl) return {};
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl->url());
  if (!parsed || curl->url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  char* scheme = nullptr;
  char* path = nullptr;
  if (curl->url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return {};
  const std::unique_ptr<char, TextDeleter> schemeHeld(scheme);
  if (std::string(scheme) != "file") return {};
  if (curl->url_get(parsed.get(), CURLUPART_PATH, &path, CURLU_URLDECODE) != CURLUE_OK) return {};
  const std::unique_ptr<char, TextDeleter> pathHeld(path);
  return path;
}

std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// `relative` (a resolved path: no empty names, no "." or "..") opened from
// the folder `root`, refusing a link at any step and anything but a
// regular file at the end.
int OpenBelow(const std::string& root, const std::string& relative, uint64_t* size) {
  int folder = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (size_t at = 0; folder >= 0;) {
    const size_t slash = relative.find('/', at);
    const std::string name = relative.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    if (slash != std::string::npos) {
      const int next = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ::close(folder);
      folder = next;
      at = slash + 1;
      continue;
    }
    // Looked at before it is opened: opening a device or a FIFO may do
    // something of its own.
    struct stat named {};
    int fd = -1;
    if (::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(named.st_mode))
      fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    ::close(folder);
    struct stat opened {};
    if (fd >= 0 && ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_ino == named.st_ino &&
        opened.st_dev == named.st_dev) {
      *size = static_cast<uint64_t>(opened.st_size);
      return fd;
    }
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return -1;
}

}  // namespace

bool IsFileUrl(const std::string& url) { return ::strncasecmp(url.c_str(), "file:", 5) == 0; }

int OpenMediaFile(const std::string& url, const std::vector<std::string>& media, uint64_t* size) {
  if (media.empty()) return -1;
  const std::string path = LocalPath(url);
  const std::string resolved = path.empty() ? std::string() : RealPath(path);
  if (resolved.empty()) return -1;
  for (const std::string& folder : media) {
    const std::string root = RealPath(folder);
    if (root.empty()) continue;
    // Inside by whole names: "/media" does not hold "/media2/x".
    const size_t skip = root == "/" ? 1 : root.size() + 1;
    if (resolved.size() <= skip || resolved.compare(0, root.size(), root) != 0 || resolved[skip - 1] != '/') continue;
    return OpenBelow(root, resolved.substr(skip), size);
  }
  return -1;
}

}  // namespace p2pcore
