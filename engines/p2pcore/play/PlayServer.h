// The play URL of one instance.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "PlayConnections.h"

struct event;
struct evbuffer;
struct evconnlistener;
struct evhttp;
struct evhttp_connection;
struct evhttp_request;

namespace p2pcore {

class CBufferReport;
class CLoop;
class CSession;

/// An HTTP server on 127.0.0.1 that gives players the stream: the cache with
/// Range support while it downloads (a range not there yet waits for it),
/// or the live relay from the ring. It lives on one of the shared loops and
/// is touched on that loop's thread alone; it holds only its listening
/// socket and its players' connections. A player's output is topped up
/// only while little of it is waiting, so memory stays bounded whatever the
/// player's speed. It keeps itself alive until its session stops.
/// It answers only requests that name the loopback in their Host (or name
/// no host: players that are not browsers) for its own path, which holds a
/// random token: a page that reaches 127.0.0.1 through a name of its own,
/// or guesses ports, learns nothing. Connections without a request in
/// progress are timed and counted (CPlayConnections). A player that comes
/// before the source has anything to play (a torrent module still loading,
/// a .torrent or an origin still to answer, a retry still to come, a swarm
/// without the piece it starts in) is held for it up to the source's read
/// time-out, and only then hears 503 with Retry-After. A VOD reply carries validators (the origin's, or a strong
/// ETag of its own for the stream's file) and honours If-Range.
class CPlayServer : public std::enable_shared_from_this<CPlayServer> {
 public:
  /// A server listening at the first free port from `low` to `high` (any
  /// free port when `low` is 0), made on `loop`; nullptr when no port is
  /// free or the loop cannot take it.
  static std::shared_ptr<CPlayServer> Open(std::shared_ptr<CSession> session, CLoop& loop, uint16_t low,
                                           uint16_t high);
  CPlayServer(std::shared_ptr<CSession> session, CLoop& loop);
  ~CPlayServer();
  CPlayServer(const CPlayServer&) = delete;
  CPlayServer& operator=(const CPlayServer&) = delete;

  uint16_t Port() const { return port_; }
  /// The path players ask for: "/stream/" and 128 random bits in hex.
  const std::string& Path() const { return path_; }
  /// On the loop: the session has news (bytes, an end, a stop).
  void OnWake();

 private:
  struct Player {
    evhttp_request* request = nullptr;
    // Its connection, which names the player in callbacks: a request may
    // lose its connection before the close callback runs.
    evhttp_connection* connection = nullptr;
    uint64_t at = 0;   // next byte: a file offset (VOD) or a stream position (live)
    uint64_t end = 0;  // VOD: one past the last byte to send
    bool started = false;
    bool sent = false;  // a first piece went out through evhttp
    bool cut = false;  // closing once its output has drained
    // When it came: one that finds nothing to play is held from then on.
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
    // VOD: asked for bytes past the cache; reports "Buffer %d%%" as the
    // download nears them (in order), or as they come (a download that
    // moved to them).
    std::unique_ptr<CBufferReport> seek;
    uint64_t seekFrom = 0;  // in order: the cache's bytes then; moved: the seek's place
    bool seekMoved = false;
    uint64_t wanted = UINT64_MAX;  // the place the source last heard of, from this player
  };
  using PlayerList = std::list<Player>;

  static void OnRequest(evhttp_request* request, void* self);
  static void OnComplete(evhttp_request* request, void* self);
  static void OnDrained(evhttp_connection* connection, void* self);
  // evhttp's listener hands its callbacks evhttp's own argument, not ours:
  // the server is found by its listener.
  static void OnAcceptError(evconnlistener* listener, void*);
  static void OnRested(int, short, void* self);
  static void OnFigures(int, short, void* self);
  static void OnHold(int, short, void* self);

  // The callbacks' bodies.
  void Serve(evhttp_request* request);
  void Closed(evhttp_connection* connection);
  bool HostIsLoopback(evhttp_request* request) const;
  bool PathIsOurs(evhttp_request* request) const;
  void Drained(evhttp_connection* connection);
  void ReportFigures();

  bool Bind(uint16_t low, uint16_t high, ConnectionLimits limits);
  // Drops the players and the listening socket; the last reference goes.
  void Close();
  void PumpAll();
  // Sends what the player can take; false when it is finished and gone.
  bool Pump(PlayerList::iterator player);
  bool Begin(PlayerList::iterator player);
  // Has the players looked at again by `until` (a held player's end).
  void HoldUntil(std::chrono::steady_clock::time_point until);
  // Whether the Range of `request` stands: without If-Range, or with one
  // that names what is served.
  bool RangeStands(evhttp_request* request, const std::string& etag, const std::string& lastModified) const;
  // Ends the reply: in full, or cut short by closing the connection.
  void Finish(PlayerList::iterator player, bool complete);
  // Forgets a player whose reply is still to be sent (the request stays).
  evhttp_request* Detach(PlayerList::iterator player);
  // Forgets a player that went away, with its request.
  void Drop(PlayerList::iterator player);
  size_t Waiting(const Player& player) const;
  PlayerList::iterator Find(const evhttp_connection* connection);

  const std::shared_ptr<CSession> session_;
  CLoop& loop_;
  evhttp* http_ = nullptr;
  evconnlistener* listener_ = nullptr;
  event* rest_ = nullptr;  // after an accept that found no descriptor
  std::unique_ptr<CPlayConnections> connections_;
  std::string path_;
  evbuffer* chunk_ = nullptr;
  event* figures_ = nullptr;
  event* hold_ = nullptr;  // the earliest end of a held player's wait, when armed
  std::chrono::steady_clock::time_point holdAt_{};  // when hold_ fires, while armed
  std::string etag_;  // a strong ETag of the stream's file, for a source that gives none
  std::string lastFigures_;
  uint16_t port_ = 0;
  PlayerList players_;
  std::shared_ptr<CPlayServer> self_;  // until Close
};

}  // namespace p2pcore
