// What fills a stream, and the HTTP source.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace p2pcore {

class CSession;

/// A stream's source: the one part that differs between kinds of stream
/// (HTTP here; a peer-to-peer swarm beside it). Everything else (the play
/// server on its loop, the cache, the ring, the events, the figures) lives
/// in the session and knows nothing of the kind. A source fills the session:
/// BecomeVod and the cache's writes for a source with a length, BecomeLive
/// and the ring for one without, WakeServer after news, the events for the
/// phases, the start result, "Buffer %d%%" and errors, and EndSource once,
/// at its end. It watches the session's stop flag and never makes the
/// session wait for it.
class ISource {
 public:
  virtual ~ISource() = default;
  /// Begins filling the session; false when it cannot begin (the stream's
  /// start fails).
  virtual bool Start() = 0;
  /// A player asks for bytes from `offset` on that the cache does not hold
  /// yet: a source that can fetch out of order fetches those first.
  virtual void Want(uint64_t offset) = 0;
};

/// What Start was given, as URLs.
struct SourcePlan {
  std::string login;  // the CGI URL with its query; empty: no login
  std::string movie;  // the movie URL; empty: the login's answer is the source
  uint16_t portLow = 0, portHigh = 0;  // the start record's range, for a swarm's listen port
};

/// The HTTP source: the login, then the movie (or the login's answer) on
/// one of the shared loops, beside the other streams' downloads. It reports the login and tracker
/// phases, the start result, the buffer percentage and errors as events,
/// and fills the cache (a source with a length: in order, moving to a
/// player's place past it on Want when the origin takes ranges) or the ring
/// (one without).
std::unique_ptr<ISource> MakeHttpSource(std::shared_ptr<CSession> session, SourcePlan plan);

}  // namespace p2pcore
