// The play server's connections between their requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

struct bufferevent;
struct event;
struct event_base;
struct evbuffer;
struct evbuffer_cb_entry;
struct evbuffer_cb_info;
struct evhttp;
struct evhttp_connection;

namespace p2pcore {

/// How long a play connection may be without a request in progress, and how
/// many may be so at once.
struct ConnectionLimits {
  /// For a request head to arrive whole: from the connection's start, or
  /// from the first byte of a kept-alive connection's next request.
  std::chrono::milliseconds head{10000};
  /// A kept-alive connection between its requests.
  std::chrono::milliseconds idle{60000};
  /// Connections with no request in progress (waiting for a head, or
  /// idle); a new one past them is closed at once.
  uint32_t waiting = 64;

  /// The defaults, or $ZENT_HTTP_HEAD_TIMEOUT_MS, $ZENT_HTTP_IDLE_TIMEOUT_MS
  /// and $ZENT_HTTP_MAX_WAITING when set. Not properties: any page that may
  /// start a stream sets those.
  static ConnectionLimits FromEnvironment();
};

/// Keeps one play server's evhttp connections to time and to count while
/// they carry no request; a reply, however long the player pauses it, has
/// no clock. libevent 2.1's evhttp tells of a connection only once its
/// request head is whole, and its own time-outs are the bufferevent's,
/// which also cut a paused reply; so each connection is taken in from the
/// moment evhttp makes its bufferevent, which this makes. Owned by the play
/// server and touched on its loop's thread alone; it owns the connections'
/// close callbacks and hands each close on. It must go before the evhttp.
class CPlayConnections {
 public:
  CPlayConnections(evhttp* http, event_base* base, ConnectionLimits limits,
                   std::function<void(evhttp_connection*)> closed);
  /// Lets go of every connection; they stay evhttp's.
  ~CPlayConnections();
  CPlayConnections(const CPlayConnections&) = delete;
  CPlayConnections& operator=(const CPlayConnections&) = delete;

  /// False when the loop cannot take it.
  bool Start();
  /// A request head came whole on `connection`: its clock stops.
  void Serving(evhttp_connection* connection);
  /// Its reply has gone out and it stays open: it waits for the next.
  void Waiting(evhttp_connection* connection);

 private:
  enum class State { kHead, kIdle, kServing };
  struct Connection {
    CPlayConnections* owner = nullptr;
    evhttp_connection* connection = nullptr;
    event* clock = nullptr;
    evbuffer* input = nullptr;
    evbuffer_cb_entry* bytes = nullptr;
    State state = State::kHead;
  };

  static bufferevent* OnNew(event_base* base, void* self);
  static void OnEnroll(int, short, void* self);
  static void OnClosed(evhttp_connection* connection, void* self);
  static void OnClock(int, short, void* connection);
  static void OnBytes(evbuffer* input, const evbuffer_cb_info* info, void* connection);

  void Enroll();
  void Enroll(bufferevent* events);
  void Closed(evhttp_connection* connection);
  // Sets the state and its clock (none while serving).
  void Enter(Connection& connection, State state);
  void Forget(Connection& connection);

  evhttp* const http_;
  event_base* const base_;
  const ConnectionLimits limits_;
  const std::function<void(evhttp_connection*)> closed_;
  event* enroll_ = nullptr;
  // Bufferevents evhttp took this loop turn, each held by a reference of
  // ours until Enroll knows its connection (or sees that evhttp let it go).
  std::vector<bufferevent*> fresh_;
  std::unordered_map<evhttp_connection*, Connection> connections_;
  uint32_t waiting_ = 0;  // connections in kHead or kIdle
};

}  // namespace p2pcore
