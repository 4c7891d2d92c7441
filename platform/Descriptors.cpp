#include "platform/Descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

namespace platform {

bool DescriptorsAvailable(int count) {
  std::vector<int> fds;
  while (static_cast<int>(fds.size()) < count) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    fds.push_back(fd);
  }
  const bool enough = static_cast<int>(fds.size()) == count;
  for (int fd : fds) ::close(fd);
  return enough;
}

}  // namespace platform
