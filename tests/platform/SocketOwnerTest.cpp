#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include "platform/SocketOwner.h"

namespace {

// A listener on a loopback address (IPv4, or IPv4 mapped into IPv6) at a
// port the kernel picks; -1 when the address family is missing here.
int Listen(bool mapped, uint16_t* port) {
  const int fd = ::socket(mapped ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage address{};
  socklen_t length;
  if (mapped) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr.s6_addr[10] = in6.sin6_addr.s6_addr[11] = 0xff;
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    std::memcpy(&in6.sin6_addr.s6_addr[12], &loopback, 4);
    length = sizeof in6;
  } else {
    auto& in = reinterpret_cast<sockaddr_in&>(address);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof in;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(mapped ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                       : reinterpret_cast<sockaddr_in&>(address).sin_port);
  return fd;
}

// An IPv4 connection to 127.0.0.1:port, as the clients make it.
int Connect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Connections never accepted: the far end waits in its listener's queue.
TEST(SocketOwner, ListenersOfOursOnEitherFamily) {
  for (const bool mapped : {false, true}) {
    SCOPED_TRACE(mapped ? "IPv6 listener, IPv4 client" : "IPv4");
    uint16_t port = 0;
    const int listener = Listen(mapped, &port);
    if (listener < 0) {
      ASSERT_TRUE(mapped) << std::strerror(errno);
      continue;  // no IPv6 here
    }
    const int client = Connect(port);
    ASSERT_GE(client, 0) << std::strerror(errno);
    EXPECT_EQ(platform::PeerSocketOwner(client), ::geteuid());
    ::close(client);
    ::close(listener);
  }
}

// Our own end of the connection is ours too: only another user's listener
// shows that the far end's row, not ours, is read.
TEST(SocketOwner, ListenerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  constexpr uid_t kNobody = 65534;
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(done[1]);
    uint16_t port = 0;
    int listener = -1;
    if (::setgid(kNobody) == 0 && ::setuid(kNobody) == 0) listener = Listen(false, &port);
    if (listener < 0) port = 0;
    if (::write(ready[1], &port, sizeof port) != sizeof port) ::_exit(1);
    char byte;
    [[maybe_unused]] const ssize_t got = ::read(done[0], &byte, 1);  // until the parent is done
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  uint16_t port = 0;
  ASSERT_EQ(::read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ASSERT_NE(port, 0);
  const int client = Connect(port);
  ASSERT_GE(client, 0);
  EXPECT_EQ(platform::PeerSocketOwner(client), kNobody);
  ::close(client);
  ::close(done[1]);
  ::close(ready[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
}

TEST(SocketOwner, NoConnectionNoOwner) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  errno = 0;
  EXPECT_EQ(platform::PeerSocketOwner(fd), std::nullopt);
  EXPECT_EQ(errno, EINVAL);
  ::close(fd);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  EXPECT_EQ(platform::PeerSocketOwner(pair[0]), std::nullopt);
  EXPECT_EQ(errno, EINVAL);
  ::close(pair[0]);
  ::close(pair[1]);
}
