// Raw HTTP/SOAP bytes into one service copy, as a worker would serve them.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

#include "soap/AccessPassword.h"
#include "soap/HandlerContext.h"
#include "soap/SoapConnection.h"
#include "soap/ZentStreamService.h"
#include "stream/ZentStreamSvr.h"

namespace {

int Send(struct soap*, const char*, size_t) { return SOAP_OK; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One stream object for the whole run, without an engine: every handler
  // path that does not need a running stream is reachable.
  static CZentStreamSvr* svr = [] {
    CZentStreamSvr::Options options;
    options.enginePath = "/nonexistent/p2pcore.so";
    return CZentStreamSvr::Create(options);
  }();
  static const AccessPassword password("");

  CZentStreamService service(SOAP_IO_KEEPALIVE | SOAP_C_UTFSTRING, SOAP_IO_KEEPALIVE | SOAP_C_UTFSTRING);
  service.max_keep_alive = 100;
  HandlerContext context(svr, &password);
  service.user = &context;
  service.fsend = &Send;
  // The service reads its requests from the socket itself: the input goes in
  // from the other end, which then closes its sending side.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
  std::thread writer([&] {
    for (size_t done = 0; done < size;) {
      const ssize_t n = ::send(pair[1], data + done, size - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::shutdown(pair[1], SHUT_WR);
  });
  // Answers sent past the runtime (policy, refusals) must not fill the pair.
  std::thread drain([&] {
    char sink[4096];
    while (::recv(pair[1], sink, sizeof sink, 0) > 0) {
    }
  });
  // As the listen thread would: wait for a whole request, then serve.
  SoapConnection connection(pair[0], CZentStreamService::kMaxRequestBytes, 100);
  for (;;) {
    pollfd ready{pair[0], POLLIN, 0};
    if (::poll(&ready, 1, -1) < 0 && errno != EINTR) break;
    const SoapConnection::Progress progress = connection.ReadAvailable(64u << 10);
    if (progress == SoapConnection::Progress::kWaiting) continue;
    if (progress == SoapConnection::Progress::kEnded) {
      ::close(pair[0]);
      break;
    }
    // Serve closes the socket when it is done with the connection.
    if (service.Serve(connection) == CZentStreamService::ServeResult::kDone) break;
  }
  writer.join();
  ::shutdown(pair[1], SHUT_RD);
  drain.join();
  ::close(pair[1]);
  context.ReleaseResponseBuffers();
  service.destroy();
  return 0;
}
