// One accepted SOAP connection and what it keeps between its requests.
#pragma once

#include <chrono>
#include <list>

#include "soap/RequestReader.h"

/// Made by the server host's listen thread at accept, deleted by whoever
/// closes its socket. Owned by one thread at a time, so it has no lock: the
/// listen thread while it waits for a whole request, then the queue, then one
/// worker while that request (and any whole one behind it) is served; a kept
/// connection goes back to the listen thread between requests.
struct SoapConnection {
  using Clock = std::chrono::steady_clock;

  SoapConnection(int socket, size_t maxRequestBytes, int maxKeepAlive)
      : socket(socket),
        reader(maxRequestBytes),
        requestsLeft(maxKeepAlive),
        keepAlive(maxKeepAlive > 0 ? maxKeepAlive : 1) {}
  SoapConnection(const SoapConnection&) = delete;
  SoapConnection& operator=(const SoapConnection&) = delete;

  enum class Progress {
    kWaiting,  // the request is not whole yet: wait for the socket
    kReady,    // a request to serve: whole, refused by the reader, or cut
               // short by the peer's close (the runtime answers what came)
    kEnded,    // closed between requests, or the socket failed
  };
  /// Takes what the socket holds, at most about `limit` bytes, without
  /// waiting; sends "100 Continue" when the client waits for it.
  Progress ReadAvailable(size_t limit);
  /// Forgets the request just served; bytes that came after it stay.
  void NextRequest();

  const int socket;
  CRequestReader reader;
  int requestsLeft;  // before the keep-alive limit; 0: no limit
  int keepAlive;     // the runtime's keep-alive count as the last answer left it
  bool continued = false;  // "100 Continue" went out for the current request

  // The listen thread's own: when the connection is dropped unless its
  // request comes whole first, and its place in the deadline order.
  Clock::time_point deadline;
  std::list<SoapConnection*>::iterator place;
};
