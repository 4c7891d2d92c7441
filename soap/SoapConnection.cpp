/*
 * Moves bytes from the socket into the reader without blocking, until the reader has a verdict,
 * the limit is reached, the socket runs dry or the peer closes.
 */
#include "soap/SoapConnection.h"

#include <sys/socket.h>

#include <cerrno>

namespace {

constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

SoapConnection::Progress SoapConnection::ReadAvailable(size_t limit) {
  char chunk[16 * 1024];
  size_t taken = 0;
  while (reader.state() == CRequestReader::State::kNeedMore) {
    if (reader.WaitsForContinue() && !continued) {
      // A few bytes into an empty send buffer: never blocks in practice,
      // and a client that cannot take them gets none.
      ::send(socket, kContinue, sizeof kContinue - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
      continued = true;
    }
    // Tested before a read, not after, so the total can pass the limit by up to one chunk less a
    // byte.
    if (taken >= limit) return Progress::kWaiting;
    const ssize_t got = ::recv(socket, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Progress::kWaiting : Progress::kEnded;
    if (got == 0) {
      if (reader.Idle()) return Progress::kEnded;
      reader.EndOfStream();
      return Progress::kReady;
    }
    taken += static_cast<size_t>(got);
    reader.Feed(chunk, static_cast<size_t>(got));
  }
  return Progress::kReady;
}

void SoapConnection::NextRequest() {
  reader.Next();
  // Reset with the reader, so that the next request can get its own "100 Continue".
  continued = false;
}
