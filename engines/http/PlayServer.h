// The play URL of one instance.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

struct event;
struct event_base;
struct evbuffer;
struct evhttp;
struct evhttp_connection;
struct evhttp_request;

namespace httpengine {

class CSession;

/// An HTTP server on 127.0.0.1 that gives players the stream: the cache with
/// Range support while it downloads (a range not there yet waits for it),
/// or the live relay from the ring. Bound on the starting thread by Bind;
/// from Run on, only the server's own thread touches it. A player's output
/// is topped up only while little of it is waiting, so memory stays bounded
/// whatever the player's speed. Run returns when the session stops.
class CPlayServer {
 public:
  explicit CPlayServer(std::shared_ptr<CSession> session);
  ~CPlayServer();
  CPlayServer(const CPlayServer&) = delete;
  CPlayServer& operator=(const CPlayServer&) = delete;

  /// Listens at the first free port from `low` to `high` (any free port
  /// when `low` is 0). False when none is free.
  bool Bind(uint16_t low, uint16_t high);
  uint16_t Port() const { return port_; }
  void Run();

  /// The path players ask for.
  static constexpr const char* kPath = "/stream";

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
  };
  using PlayerList = std::list<Player>;

  static void OnRequest(evhttp_request* request, void* self);
  static void OnClosed(evhttp_connection* connection, void* self);
  static void OnDrained(evhttp_connection* connection, void* self);
  static void OnWake(int fd, short, void* self);

  void PumpAll();
  // Sends what the player can take; false when it is finished and gone.
  bool Pump(PlayerList::iterator player);
  bool Begin(PlayerList::iterator player);
  // Ends the reply: in full, or cut short by closing the connection.
  void Finish(PlayerList::iterator player, bool complete);
  // Forgets a player whose reply is still to be sent (the request stays).
  evhttp_request* Detach(PlayerList::iterator player);
  // Forgets a player that went away, with its request.
  void Drop(PlayerList::iterator player);
  size_t Waiting(const Player& player) const;
  PlayerList::iterator Find(const evhttp_connection* connection);

  const std::shared_ptr<CSession> session_;
  event_base* base_ = nullptr;
  evhttp* http_ = nullptr;
  event* wake_ = nullptr;
  evbuffer* chunk_ = nullptr;
  uint16_t port_ = 0;
  PlayerList players_;
  std::vector<char> scratch_;
};

}  // namespace httpengine
