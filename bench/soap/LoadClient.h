// HTTP/1.1 keep-alive clients for bench_soap: one connection per client
// thread, a new one whenever the server announces or makes a close.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

struct LoadResult {
  double requestsPerSecond = 0;
  double p50us = 0;
  double p99us = 0;
  uint64_t requests = 0;    // completed within the run time
  uint64_t connections = 0; // connections opened, the first of each client included
  uint64_t errors = 0;      // requests that got no complete response
  double serverCpuUs = 0;   // CPU time of the server's threads per completed request
};

// `clients` threads send `request` to 127.0.0.1:`port` back to back for
// `duration`; each latency runs from the send (or the connect, when one is
// due) to the last byte of the response. `idle` more connections make one
// request each first and then stay open, silent, until the run ends.
LoadResult RunLoad(int port, const std::string& request, int clients, std::chrono::milliseconds duration,
                   int idle = 0);

// One request on a connection of its own; the whole response (head and body),
// empty on failure.
std::string ExchangeOnce(int port, const std::string& request);

// Requests one connection carries until the server announces its close (at
// most `limit`); `lastResponse` gets the answer that announced it. 0 on failure.
int RequestsUntilClose(int port, const std::string& request, int limit, std::string* lastResponse);

// An HTTP POST of `body` as our clients send it.
std::string HttpPost(const std::string& body);
