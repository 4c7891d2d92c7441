// The source thread of an instance: the login, then the source itself.
#pragma once

#include <memory>
#include <string>

namespace httpengine {

class CSession;

/// What Start was given, as URLs.
struct SourcePlan {
  std::string login;  // the CGI URL with its query; empty: no login
  std::string movie;  // the movie URL; empty: the login's answer is the source
  uint16_t portLow = 0, portHigh = 0;  // the start record's range, for a swarm's listen port
};

/// The source thread's body. Reports the login and tracker phases, the start
/// result, the buffer percentage and errors as events, and fills the cache
/// (a source with a length) or the ring (one without). Returns when the
/// source ends, fails or the session stops.
void RunSource(std::shared_ptr<CSession> session, SourcePlan plan);

}  // namespace httpengine
