#include "platform/LineChannel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {
constexpr size_t kLongestLine = 1 << 20;  // a peer that sends more is broken
}

bool CLineChannel::Read(std::vector<std::string>* lines) {
  if (pending_.find('\n') == std::string::npos) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd_, buffer, sizeof buffer)) < 0 && errno == EINTR) {
    }
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<size_t>(n));
  }
  size_t start = 0, end;
  while ((end = pending_.find('\n', start)) != std::string::npos) {
    lines->push_back(pending_.substr(start, end - start));
    start = end + 1;
  }
  pending_.erase(0, start);
  return pending_.size() <= kLongestLine;
}

bool CLineChannel::Wait(int timeoutMs) {
  if (pending_.find('\n') != std::string::npos) return true;
  pollfd p = {fd_, POLLIN, 0};
  int rc;
  while ((rc = ::poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) {
  }
  return rc > 0;
}

bool SendText(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

void SetSendLimit(int fd, int milliseconds) {
  const timeval limit = {milliseconds / 1000, (milliseconds % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

}  // namespace platform
