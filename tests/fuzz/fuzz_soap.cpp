// Raw HTTP/SOAP bytes into one service copy, as a worker would serve them.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "soap/HandlerContext.h"
#include "soap/Settings.h"
#include "soap/ZentStreamService.h"
#include "stream/ZentStreamSvr.h"

namespace {

struct Input {
  const uint8_t* data;
  size_t size;
};

size_t Receive(struct soap* soap, char* buf, size_t len) {
  auto* in = static_cast<Input*>(soap->data[0]);
  if (!in || in->size == 0) return 0;
  const size_t n = len < in->size ? len : in->size;
  std::memcpy(buf, in->data, n);
  in->data += n;
  in->size -= n;
  return n;
}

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
  Input input{data, size};
  service.user = &context;
  service.data[0] = &input;
  service.frecv = &Receive;
  service.fsend = &Send;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
  service.socket = pair[0];
  service.serve();
  if (soap_valid_socket(service.socket)) soap_force_closesock(&service);
  ::close(pair[1]);
  context.ReleaseResponseBuffers();
  service.destroy();
  return 0;
}
