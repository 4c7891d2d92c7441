#include "PlayConnections.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>

#include <cstdlib>
#include <new>

#include "loops/Loops.h"

namespace p2pcore {
namespace {

// A figure from the environment (tests set short periods); the default when
// unset or not a positive number.
uint64_t FromEnvironment(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  return *end == '\0' && value > 0 && text[0] != '-' ? value : fallback;
}

// Longer than this is "for ever" to the clock's arithmetic.
constexpr uint64_t kMaxPeriodMs = 7ull * 24 * 3600 * 1000;

}  // namespace

ConnectionLimits ConnectionLimits::FromEnvironment() {
  ConnectionLimits limits;
  auto period = [](const char* name, std::chrono::milliseconds fallback) {
    const uint64_t ms = p2pcore::FromEnvironment(name, static_cast<uint64_t>(fallback.count()));
    return std::chrono::milliseconds(ms < kMaxPeriodMs ? ms : kMaxPeriodMs);
  };
  limits.head = period("ZENT_HTTP_HEAD_TIMEOUT_MS", limits.head);
  limits.idle = period("ZENT_HTTP_IDLE_TIMEOUT_MS", limits.idle);
  const uint64_t waiting = p2pcore::FromEnvironment("ZENT_HTTP_MAX_WAITING", limits.waiting);
  limits.waiting = waiting < UINT32_MAX ? static_cast<uint32_t>(waiting) : UINT32_MAX;
  return limits;
}

CPlayConnections::CPlayConnections(evhttp* http, event_base* base, ConnectionLimits limits,
                                   std::function<void(evhttp_connection*)> closed)
    : http_(http), base_(base), limits_(limits), closed_(std::move(closed)) {}

CPlayConnections::~CPlayConnections() {
  for (auto& [connection, tracked] : connections_) {
    evhttp_connection_set_closecb(connection, nullptr, nullptr);
    Forget(tracked);
  }
  for (bufferevent* events : fresh_) bufferevent_decref(events);
  if (enroll_) event_free(enroll_);
}

bool CPlayConnections::Start() {
  enroll_ = event_new(base_, -1, 0, &CPlayConnections::OnEnroll, this);
  if (!enroll_) return false;
  evhttp_set_bevcb(http_, &CPlayConnections::OnNew, this);
  return true;
}

bufferevent* CPlayConnections::OnNew(event_base* base, void* arg) {
  auto* self = static_cast<CPlayConnections*>(arg);
  // What evhttp would make itself. Without memory for it, or for the
  // entry, evhttp goes on alone with a connection nobody times.
  bufferevent* events = bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE);
  if (!events) return nullptr;
  try {
    self->fresh_.push_back(events);
  } catch (const std::bad_alloc&) {
    return events;
  }
  // evhttp sets it up once this returns, and may let it go at once when
  // that fails: the reference keeps it readable until Enroll, later in
  // this loop turn and before the new socket can be read.
  bufferevent_incref(events);
  event_active(self->enroll_, EV_TIMEOUT, 1);
  return events;
}

void CPlayConnections::OnEnroll(int, short, void* arg) { static_cast<CPlayConnections*>(arg)->Enroll(); }

void CPlayConnections::Enroll() {
  std::vector<bufferevent*> fresh;
  fresh.swap(fresh_);
  for (bufferevent* events : fresh) {
    Enroll(events);
    bufferevent_decref(events);
  }
}

void CPlayConnections::Enroll(bufferevent* events) {
  // evhttp names the connection as its bufferevent's callback argument,
  // and clears the callbacks when it lets the connection go.
  bufferevent_data_cb read = nullptr;
  void* argument = nullptr;
  bufferevent_getcb(events, &read, nullptr, nullptr, &argument);
  auto* connection = static_cast<evhttp_connection*>(argument);
  if (!read || !connection || evhttp_connection_get_bufferevent(connection) != events) return;
  if (waiting_ >= limits_.waiting) {
    evhttp_connection_free(connection);
    return;
  }
  Connection* tracked = nullptr;
  try {
    tracked = &connections_[connection];
  } catch (const std::bad_alloc&) {
    evhttp_connection_free(connection);
    return;
  }
  if (tracked->clock) {
    // One at the same address that went without a close callback.
    if (tracked->state != State::kServing) --waiting_;
    Forget(*tracked);
  }
  tracked->owner = this;
  tracked->connection = connection;
  tracked->clock = event_new(base_, -1, 0, &CPlayConnections::OnClock, tracked);
  tracked->input = bufferevent_get_input(events);
  tracked->bytes = evbuffer_add_cb(tracked->input, &CPlayConnections::OnBytes, tracked);
  if (!tracked->clock || !tracked->bytes) {
    Forget(*tracked);
    connections_.erase(connection);
    evhttp_connection_free(connection);
    return;
  }
  evhttp_connection_set_closecb(connection, &CPlayConnections::OnClosed, this);
  ++waiting_;
  Enter(*tracked, State::kHead);
}

void CPlayConnections::Enter(Connection& tracked, State state) {
  const bool wasWaiting = tracked.state != State::kServing;
  const bool isWaiting = state != State::kServing;
  if (wasWaiting != isWaiting) isWaiting ? ++waiting_ : --waiting_;
  tracked.state = state;
  event_del(tracked.clock);
  if (state == State::kServing) return;
  const timeval after = ToTimeval(state == State::kHead ? limits_.head : limits_.idle);
  event_add(tracked.clock, &after);
}

void CPlayConnections::Serving(evhttp_connection* connection) {
  const auto found = connections_.find(connection);
  if (found != connections_.end()) Enter(found->second, State::kServing);
}

void CPlayConnections::Waiting(evhttp_connection* connection) {
  const auto found = connections_.find(connection);
  if (found == connections_.end()) return;
  // Bytes of the next request that came during the reply start its head.
  Enter(found->second, evbuffer_get_length(found->second.input) > 0 ? State::kHead : State::kIdle);
}

void CPlayConnections::OnBytes(evbuffer*, const evbuffer_cb_info* info, void* arg) {
  auto* tracked = static_cast<Connection*>(arg);
  if (info->n_added > 0 && tracked->state == State::kIdle) tracked->owner->Enter(*tracked, State::kHead);
}

void CPlayConnections::OnClock(int, short, void* arg) {
  // Its close callback forgets it, clock and all.
  evhttp_connection_free(static_cast<Connection*>(arg)->connection);
}

void CPlayConnections::OnClosed(evhttp_connection* connection, void* arg) {
  static_cast<CPlayConnections*>(arg)->Closed(connection);
}

void CPlayConnections::Closed(evhttp_connection* connection) {
  const auto found = connections_.find(connection);
  if (found != connections_.end()) {
    if (found->second.state != State::kServing) --waiting_;
    Forget(found->second);
    connections_.erase(found);
  }
  closed_(connection);
}

void CPlayConnections::Forget(Connection& tracked) {
  if (tracked.bytes) evbuffer_remove_cb_entry(tracked.input, tracked.bytes);
  tracked.bytes = nullptr;
  if (tracked.clock) event_free(tracked.clock);
  tracked.clock = nullptr;
}

}  // namespace p2pcore
