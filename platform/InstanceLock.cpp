#include "platform/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/System.h"

namespace platform {

bool CNamedMutex::Create(const std::string& name) {
  Close();
  existed_ = false;
  if (name.empty() || name.find('/') != std::string::npos) return false;
  const auto folder = GetRuntimeFolder();
  if (!folder) return false;
  const std::string path = *folder + "/" + name + ".lock";
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) return false;
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      Close();
      return false;
    }
    existed_ = true;
  }
  return true;
}

void CNamedMutex::Close() {
  if (fd_ >= 0) ::close(fd_);  // closing drops the lock
  fd_ = -1;
}

}  // namespace platform
