#include "PlayServer.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <event2/listener.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>

#include "Guarded.h"
#include "Session.h"
#include "loops/Loops.h"

namespace p2pcore {
namespace {

// A player's output is topped up below this, a piece at a time. A VOD
// reply's output is file segments, which the kernel sends from the cache
// and which take no memory; a live reply's is copies of the ring, so a
// player that does not read holds little, and loses data from the front
// as the ring moves on.
constexpr size_t kLowWater = 1u << 20;
constexpr size_t kLiveLowWater = 128u * 1024;
constexpr size_t kVodPiece = 1u << 20;
constexpr size_t kLivePiece = 64u * 1024;
// After a failed accept (no descriptor to be had) the listener rests this
// long instead of waking at once for the same pending connection.
constexpr timeval kAcceptRest{0, 100 * 1000};

// The play path: a fixed part and a token of this many random bytes.
constexpr char kPathStart[] = "/stream/";
constexpr size_t kTokenBytes = 16;

// The servers of this loop thread by their listeners, for the listener's
// error callback.
std::unordered_map<const evconnlistener*, CPlayServer*>& Listeners() {
  thread_local std::unordered_map<const evconnlistener*, CPlayServer*> listeners;
  return listeners;
}

// `kTokenBytes` from the kernel's random source, in hex; empty when it has
// none to give.
std::string Token() {
  unsigned char bytes[kTokenBytes];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (const unsigned char byte : bytes) {
    token += kHex[byte >> 4];
    token += kHex[byte & 15];
  }
  return token;
}

// Compares in time that does not depend on where they differ: the path is
// the stream's secret.
bool SameSecret(const char* given, const std::string& secret) {
  const size_t length = std::strlen(given);
  unsigned char differ = length == secret.size() ? 0 : 1;
  for (size_t i = 0; i < secret.size(); ++i)
    differ |= static_cast<unsigned char>(secret[i] ^ (i < length ? given[i] : 0));
  return differ == 0;
}

bool AllDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// One copy buffer per loop thread, not per stream.
char* Scratch() {
  thread_local std::vector<char> scratch(kLivePiece);
  return scratch.data();
}

enum class RangeKind { kNone, kRange, kUnsatisfiable };

// One "bytes=" range of a file of `size` bytes; a list of ranges or another
// unit is served whole, as if no range had been asked for.
RangeKind ParseRange(const char* header, uint64_t size, uint64_t* first, uint64_t* last) {
  if (!header) return RangeKind::kNone;
  if (std::strncmp(header, "bytes=", 6) != 0 || std::strchr(header, ',')) return RangeKind::kNone;
  const char* p = header + 6;
  auto number = [&p](uint64_t* value) {
    if (*p < '0' || *p > '9') return false;
    uint64_t n = 0;
    for (; *p >= '0' && *p <= '9'; ++p)  // past 64 bits: past any end
      n = n > (UINT64_MAX - 9) / 10 ? UINT64_MAX : n * 10 + static_cast<uint64_t>(*p - '0');
    *value = n;
    return true;
  };
  uint64_t a = 0, b = 0;
  if (*p == '-') {
    ++p;
    if (!number(&b) || *p) return RangeKind::kNone;
    if (b == 0 || size == 0) return RangeKind::kUnsatisfiable;
    *first = size - std::min(b, size);
    *last = size - 1;
    return RangeKind::kRange;
  }
  if (!number(&a) || *p++ != '-') return RangeKind::kNone;
  if (*p) {
    if (!number(&b) || *p || b < a) return RangeKind::kNone;
  } else {
    b = UINT64_MAX;
  }
  if (a >= size) return RangeKind::kUnsatisfiable;
  *first = a;
  *last = std::min(b, size - 1);
  return RangeKind::kRange;
}

}  // namespace

CPlayServer::CPlayServer(std::shared_ptr<CSession> session, CLoop& loop) : session_(std::move(session)), loop_(loop) {}

CPlayServer::~CPlayServer() { Close(); }

std::shared_ptr<CPlayServer> CPlayServer::Open(std::shared_ptr<CSession> session, CLoop& loop, uint16_t low,
                                               uint16_t high) {
  const ConnectionLimits limits = ConnectionLimits::FromEnvironment();
  std::shared_ptr<CPlayServer> opened;
  loop.Call([&] {
    auto server = std::make_shared<CPlayServer>(session, loop);
    if (!server->Bind(low, high, limits)) return;  // freed here, on the loop
    server->self_ = server;
    opened = server;
  });
  return opened;
}

void CPlayServer::Close() {
  // The players go first, so that no close callback finds them; their
  // requests go with the connections.
  while (!players_.empty()) Drop(players_.begin());
  // Before the connections it watches.
  connections_.reset();
  if (listener_) Listeners().erase(listener_);
  if (http_) evhttp_free(http_);
  http_ = nullptr;
  listener_ = nullptr;
  if (rest_) event_free(rest_);
  rest_ = nullptr;
  if (chunk_) evbuffer_free(chunk_);
  chunk_ = nullptr;
  if (figures_) event_free(figures_);
  figures_ = nullptr;
  if (hold_) event_free(hold_);
  hold_ = nullptr;
  std::shared_ptr<CPlayServer> self = std::move(self_);  // may be the last: goes at the return
}

void CPlayServer::OnAcceptError(evconnlistener* listener, void*) {
  const auto found = Listeners().find(listener);
  if (found == Listeners().end()) return;
  // The rest is the server's own event, so the listener is resumed unless
  // the server has gone with it.
  if (event_add(found->second->rest_, &kAcceptRest) == 0) evconnlistener_disable(listener);
}

void CPlayServer::OnRested(int, short, void* arg) {
  auto* self = static_cast<CPlayServer*>(arg);
  if (self->listener_) evconnlistener_enable(self->listener_);
}

bool CPlayServer::Bind(uint16_t low, uint16_t high, ConnectionLimits limits) {
  const std::string token = Token();
  if (token.empty()) return false;
  path_ = kPathStart + token;
  const std::string tag = Token();
  if (tag.empty()) return false;
  etag_ = "\"" + tag + "\"";
  http_ = evhttp_new(loop_.Base());
  chunk_ = evbuffer_new();
  figures_ = event_new(loop_.Base(), -1, EV_PERSIST, &CPlayServer::OnFigures, this);
  rest_ = event_new(loop_.Base(), -1, 0, &CPlayServer::OnRested, this);
  hold_ = event_new(loop_.Base(), -1, 0, &CPlayServer::OnHold, this);
  if (!http_ || !chunk_ || !figures_ || !rest_ || !hold_) return false;
  connections_ = std::make_unique<CPlayConnections>(http_, loop_.Base(), limits,
                                                    [this](evhttp_connection* c) { Closed(c); });
  if (!connections_->Start()) return false;
  const timeval every = ToTimeval(session_->GetSettings().figuresPeriod);
  if (event_add(figures_, &every) != 0) return false;
  evhttp_set_allowed_methods(http_, EVHTTP_REQ_GET | EVHTTP_REQ_HEAD);
  evhttp_set_max_headers_size(http_, 64 * 1024);
  evhttp_set_max_body_size(http_, 64 * 1024);
  evhttp_set_gencb(http_, &CPlayServer::OnRequest, this);
  if (high < low) high = low;
  for (uint32_t port = low; port <= high; ++port) {
    evhttp_bound_socket* bound = evhttp_bind_socket_with_handle(http_, "127.0.0.1", static_cast<uint16_t>(port));
    if (!bound) continue;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(evhttp_bound_socket_get_fd(bound), reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return false;
    port_ = ntohs(address.sin_port);
    listener_ = evhttp_bound_socket_get_listener(bound);
    try {
      Listeners()[listener_] = this;
    } catch (const std::bad_alloc&) {
      listener_ = nullptr;
      return false;
    }
    evconnlistener_set_error_cb(listener_, &CPlayServer::OnAcceptError);
    return true;
  }
  return false;
}

void CPlayServer::OnFigures(int, short, void* arg) {
  Guarded([arg] { static_cast<CPlayServer*>(arg)->ReportFigures(); });
}

void CPlayServer::ReportFigures() {
  CSession& s = *session_;
  const bool vod = s.GetMode() == CSession::Mode::kVod;
  const uint64_t size = s.Cache().Size(), downloaded = vod ? s.Cache().Downloaded() : 0;
  char text[256];
  std::snprintf(text, sizeof text,
                "down %" PRIu32 " B/s, up %" PRIu32 " B/s, total down %" PRIu64 ", total up %" PRIu64
                ", peers %" PRIu32 ", downloaded %.1f%%",
                s.Down().PerSecond(), s.UpMeter().PerSecond(), s.Down().Total(), s.UpMeter().Total(), s.Peers(),
                vod ? (size ? 100.0 * static_cast<double>(downloaded) / static_cast<double>(size) : 100.0) : 0.0);
  // Said again only when something changed: an idle stream stays quiet,
  // and one that never moved a byte says nothing.
  if (lastFigures_ == text || (lastFigures_.empty() && s.Down().Total() == 0 && s.Players() == 0)) return;
  lastFigures_ = text;
  s.Events().PostFigures(text);
}

void CPlayServer::OnHold(int, short, void* arg) {
  auto* self = static_cast<CPlayServer*>(arg);
  self->holdAt_ = {};
  Guarded([self] {
    if (self->http_) self->PumpAll();
  });
}

void CPlayServer::HoldUntil(std::chrono::steady_clock::time_point until) {
  if (holdAt_ != std::chrono::steady_clock::time_point{} && holdAt_ <= until) return;
  const auto now = std::chrono::steady_clock::now();
  const timeval after = ToTimeval(until - now + std::chrono::milliseconds(1));
  if (event_add(hold_, &after) == 0) holdAt_ = until;
}

void CPlayServer::OnWake() {
  // Cleared before the pump: news that comes after this posts again.
  session_->ClearWake();
  if (!http_) return;
  if (session_->Stopped()) {
    Close();
    return;
  }
  PumpAll();
}

void CPlayServer::OnRequest(evhttp_request* request, void* arg) {
  auto* self = static_cast<CPlayServer*>(arg);
  // Every request's connection is timed again once its reply is out.
  self->connections_->Serving(evhttp_request_get_connection(request));
  evhttp_request_set_on_complete_cb(request, &CPlayServer::OnComplete, self);
  // A player that cannot get memory is served no further (its connection
  // goes when it closes it, or with the server); the others go on.
  Guarded([request, self] { self->Serve(request); });
}

void CPlayServer::OnComplete(evhttp_request* request, void* arg) {
  auto* self = static_cast<CPlayServer*>(arg);
  if (self->connections_) self->connections_->Waiting(evhttp_request_get_connection(request));
}

// Browsers let any page reach 127.0.0.1 under a host name of its own (DNS
// rebinding): only requests that name the loopback, at this port or at
// none, are ours. Players that send no Host at all are served as always.
bool CPlayServer::HostIsLoopback(evhttp_request* request) const {
  const char* value = evhttp_find_header(evhttp_request_get_input_headers(request), "Host");
  if (!value) return true;
  std::string host = value, port;
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.find(']');
    if (close == std::string::npos) return false;
    const std::string rest = host.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
    if (!rest.empty()) port = rest.substr(1);
    host.resize(close + 1);
    if (!rest.empty() && !AllDigits(port)) return false;
  } else if (const size_t colon = host.find(':'); colon != std::string::npos) {
    port = host.substr(colon + 1);
    host.resize(colon);
    if (!AllDigits(port)) return false;
  }
  if (!port.empty() && (port.size() > 5 || std::stoul(port) != port_)) return false;
  return host == "127.0.0.1" || evutil_ascii_strcasecmp(host.c_str(), "localhost") == 0 || host == "[::1]";
}

bool CPlayServer::PathIsOurs(evhttp_request* request) const {
  const evhttp_uri* uri = evhttp_request_get_evhttp_uri(request);
  const char* path = uri ? evhttp_uri_get_path(uri) : nullptr;
  return path && SameSecret(path, path_);
}

void CPlayServer::Serve(evhttp_request* request) {
  if (!HostIsLoopback(request)) {
    evhttp_add_header(evhttp_request_get_output_headers(request), "Connection", "close");
    evhttp_send_reply(request, 403, "Forbidden", nullptr);
    return;
  }
  if (!PathIsOurs(request)) {
    evhttp_send_error(request, HTTP_NOTFOUND, nullptr);
    return;
  }
  if (session_->Stopped()) {
    evhttp_send_error(request, HTTP_SERVUNAVAIL, nullptr);
    return;
  }
  if (players_.size() >= session_->GetSettings().maxPlayers) {
    evhttp_send_error(request, HTTP_SERVUNAVAIL, "Too many players");
    return;
  }
  evhttp_connection* connection = evhttp_request_get_connection(request);
  // Small replies (a range, a live piece) go out at once, not after the
  // player's acknowledgement of the last segment.
  if (bufferevent* events = evhttp_connection_get_bufferevent(connection)) {
    const int one = 1;
    ::setsockopt(bufferevent_getfd(events), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  try {
    players_.emplace_back();
    players_.back().request = request;
    players_.back().connection = connection;
  } catch (const std::bad_alloc&) {
    evhttp_send_error(request, HTTP_SERVUNAVAIL, nullptr);
    return;
  }
  auto player = std::prev(players_.end());
  ++session_->Players();
  Pump(player);
}

CPlayServer::PlayerList::iterator CPlayServer::Find(const evhttp_connection* connection) {
  return std::find_if(players_.begin(), players_.end(),
                      [connection](const Player& p) { return p.connection == connection; });
}

void CPlayServer::Closed(evhttp_connection* connection) {
  const auto player = Find(connection);
  if (player != players_.end()) Drop(player);
}

void CPlayServer::Drop(PlayerList::iterator player) {
  evhttp_request* request = player->request;
  session_->Cache().Leave(&*player);
  players_.erase(player);
  session_->PlayerEnded();
  --session_->Players();
  // The connection frees the request when it goes; when the player went
  // away while the reply was ours, the connection has disowned the
  // request, which is ours to free.
  if (!evhttp_request_get_connection(request)) evhttp_request_free(request);
}

void CPlayServer::OnDrained(evhttp_connection* connection, void* arg) {
  Guarded([connection, arg] { static_cast<CPlayServer*>(arg)->Drained(connection); });
}

void CPlayServer::Drained(evhttp_connection* connection) {
  const auto player = Find(connection);
  if (player == players_.end()) return;
  if (!player->cut) {
    Pump(player);
    return;
  }
  Detach(player);
  evhttp_connection_free(connection);  // the request goes with it
}

size_t CPlayServer::Waiting(const Player& player) const {
  evhttp_connection* connection = evhttp_request_get_connection(player.request);
  bufferevent* events = connection ? evhttp_connection_get_bufferevent(connection) : nullptr;
  return events ? evbuffer_get_length(bufferevent_get_output(events)) : 0;
}

void CPlayServer::PumpAll() {
  for (auto it = players_.begin(); it != players_.end();) {
    auto next = std::next(it);
    Pump(it);
    it = next;
  }
}

evhttp_request* CPlayServer::Detach(PlayerList::iterator player) {
  evhttp_request* request = player->request;
  session_->Cache().Leave(&*player);
  players_.erase(player);
  session_->PlayerEnded();
  --session_->Players();
  return request;
}

void CPlayServer::Finish(PlayerList::iterator player, bool complete) {
  if (complete) {
    evhttp_send_reply_end(Detach(player));
    return;
  }
  // Fewer bytes than promised: the connection closes once what is buffered
  // has gone out (OnDrained), so the player sees the cut at once.
  // Only a reply that has sent a piece has OnDrained armed; one that has
  // sent only its head closes at once.
  if (player->sent && Waiting(*player) > 0) {
    player->cut = true;
    return;
  }
  evhttp_connection* connection = player->connection;
  Detach(player);
  evhttp_connection_free(connection);
}

bool CPlayServer::Begin(PlayerList::iterator player) {
  evhttp_request* request = player->request;
  const CSession::Mode mode = session_->GetMode();
  evkeyvalq* headers = evhttp_request_get_output_headers(request);
  if (mode == CSession::Mode::kPending) {
    // Nothing to play yet: the player waits for the source's first bytes
    // as long as the source itself would for them, and then hears when to
    // ask again rather than waiting without a word.
    const auto now = std::chrono::steady_clock::now();
    const auto until = player->since + session_->ReadTimeout();
    if (now < until) {
      HoldUntil(until);
      return true;
    }
    const auto retryAt = session_->RetryAt();
    const auto seconds =
        retryAt > now ? std::chrono::duration_cast<std::chrono::seconds>(retryAt - now).count() + 1 : 1;
    evhttp_add_header(headers, "Retry-After", std::to_string(seconds).c_str());
    Detach(player);
    evhttp_send_reply(request, HTTP_SERVUNAVAIL, "The source is not there yet", nullptr);
    return false;
  }
  if (mode == CSession::Mode::kFailed) {
    Detach(player);
    evhttp_send_error(request, 502, "The source failed");
    return false;
  }
  evhttp_add_header(headers, "Content-Type", session_->ContentType().c_str());
  const bool head = evhttp_request_get_command(request) == EVHTTP_REQ_HEAD;
  int code = HTTP_OK;
  const char* reason = "OK";
  if (mode == CSession::Mode::kVod) {
    const uint64_t size = session_->Cache().Size();
    uint64_t first = 0, last = 0;
    char text[96];
    evhttp_add_header(headers, "Accept-Ranges", "bytes");
    // A weak tag cannot stand for a range: the file's own strong one does.
    const Validators origin = session_->GetValidators();
    const std::string& etag = !origin.etag.empty() && origin.etag.rfind("W/", 0) != 0 ? origin.etag : etag_;
    evhttp_add_header(headers, "ETag", etag.c_str());
    if (!origin.lastModified.empty()) evhttp_add_header(headers, "Last-Modified", origin.lastModified.c_str());
    const char* range = RangeStands(request, etag, origin.lastModified)
                            ? evhttp_find_header(evhttp_request_get_input_headers(request), "Range")
                            : nullptr;
    switch (ParseRange(range, size, &first, &last)) {
      case RangeKind::kUnsatisfiable:
        std::snprintf(text, sizeof text, "bytes */%" PRIu64, size);
        evhttp_add_header(headers, "Content-Range", text);
        Detach(player);
        evhttp_send_reply(request, 416, "Range Not Satisfiable", nullptr);
        return false;
      case RangeKind::kRange:
        std::snprintf(text, sizeof text, "bytes %" PRIu64 "-%" PRIu64 "/%" PRIu64, first, last, size);
        evhttp_add_header(headers, "Content-Range", text);
        code = 206;
        reason = "Partial Content";
        player->at = first;
        player->end = last + 1;
        break;
      case RangeKind::kNone:
        player->at = 0;
        player->end = size;
        break;
    }
    // A swarm's file may not hold the player's first bytes yet: the player
    // is held for them (the pieces from its place come first meanwhile) up
    // to the swarm's read time-out, and only then hears when to ask again.
    if (!head && session_->Cache().Sparse() && player->at < player->end && session_->Cache().Have(player->at) == 0) {
      const bool waiting = session_->Cache().Want(&*player, player->at);
      evhttp_clear_headers(headers);
      if (waiting) return true;
      evhttp_add_header(headers, "Retry-After", "1");
      Detach(player);
      evhttp_send_reply(request, HTTP_SERVUNAVAIL, "The source is not there yet", nullptr);
      return false;
    }
    // Nothing there and nothing more to come (the cache's disk or budget
    // refused the rest, or the source ended short): the player hears why
    // before any head, rather than a head and a close. A refusal ends the
    // source, though the end may not have reached this loop yet.
    const CCacheFile& cache = session_->Cache();
    if (player->at < player->end && (cache.Ended() || cache.Refused()) && !cache.Sparse() &&
        cache.Have(player->at) == 0) {
      evhttp_clear_headers(headers);
      Detach(player);
      if (cache.Refused())
        evhttp_send_error(request, HTTP_INTERNAL, "The cache cannot hold the source");
      else
        evhttp_send_error(request, 502, "The source failed");
      return false;
    }
    std::snprintf(text, sizeof text, "%" PRIu64, player->end - player->at);
    evhttp_add_header(headers, "Content-Length", text);
  } else {
    // A player joins with the first seconds' worth behind the newest byte.
    CRingBuffer* ring = session_->Ring();
    const uint64_t written = ring->Written();
    const Settings settings = session_->GetSettings();
    const uint64_t lead = settings.bitrate ? uint64_t{settings.bitrate} / 8 * std::max<uint32_t>(settings.bufferSeconds, 1)
                                           : 256 * 1024;
    player->at = std::max(ring->Oldest(), written > lead ? written - lead : 0);
    evhttp_add_header(headers, "Cache-Control", "no-cache");
  }
  if (head) {
    Detach(player);
    evhttp_send_reply(request, code, reason, nullptr);
    return false;
  }
  player->started = true;
  evhttp_send_reply_start(request, code, reason);
  return true;
}

// A range asked "if" the player's copy is still what is served: when it
// names something else the player gets the whole file instead.
bool CPlayServer::RangeStands(evhttp_request* request, const std::string& etag, const std::string& lastModified) const {
  const char* value = evhttp_find_header(evhttp_request_get_input_headers(request), "If-Range");
  if (!value) return true;
  std::string given = value;
  const size_t begin = given.find_first_not_of(" \t");
  const size_t end = given.find_last_not_of(" \t");
  given = begin == std::string::npos ? std::string() : given.substr(begin, end - begin + 1);
  // Tags compare strongly, so a weak one never matches; a date must be the
  // file's own, as sent.
  if (given.rfind("W/", 0) == 0) return false;
  if (!given.empty() && given[0] == '"') return given == etag;
  return !lastModified.empty() && given == lastModified;
}

bool CPlayServer::Pump(PlayerList::iterator player) {
  if (!evhttp_request_get_connection(player->request)) {
    Drop(player);
    return false;
  }
  if (player->cut) return true;
  if (!player->started && (!Begin(player) || !player->started)) return false;
  evhttp_request* request = player->request;
  if (session_->GetMode() == CSession::Mode::kVod) {
    CCacheFile& cache = session_->Cache();
    const uint64_t downloaded = cache.Downloaded();
    // A swarm's pieces follow the player's place; one that does not come
    // within the read time-out ends the reply.
    if (!cache.Want(&*player, player->at)) {
      Finish(player, false);
      return false;
    }
    if (!cache.Sparse() && !cache.Ended() && player->at < player->end && cache.Have(player->at) == 0) {
      const bool moves = session_->Seekable();
      if (!player->seek && !cache.Reaches(player->at)) {
        // A seek past the cache: its first seconds are buffered anew.
        const uint64_t target = std::min(player->at + session_->GetSettings().BufferBytes(), player->end);
        player->seekMoved = moves;
        player->seekFrom = moves ? player->at : downloaded;
        player->seek = std::make_unique<CBufferReport>(session_->Events(), target - player->seekFrom);
      }
      // A source that can fetch from here hears of each new place once.
      if (moves && player->wanted != player->at) {
        player->wanted = player->at;
        session_->Want(player->at);
      }
    }
    while (player->at < player->end && Waiting(*player) < kLowWater) {
      const uint64_t have = std::min(cache.Have(player->at), player->end - player->at);
      if (have == 0) break;
      uint64_t n = std::min<uint64_t>(have, kVodPiece);
      if (!player->sent) {
        // The first piece goes through evhttp, which sets the drain callback
        // for the rest of the reply; it is copied, as evhttp's own buffer
        // would map a file segment instead of sending it.
        n = std::min<uint64_t>(n, kLivePiece);
        const int64_t got = cache.Read(player->at, Scratch(), static_cast<size_t>(n), {});
        if (got <= 0) break;
        n = static_cast<uint64_t>(got);
        evbuffer_add(chunk_, Scratch(), n);
        evhttp_send_reply_chunk_with_cb(request, chunk_, &CPlayServer::OnDrained, this);
        player->sent = true;
      } else {
        // The rest goes straight to the connection's output, whose bytes
        // the kernel sends from the file: they never pass through here.
        evbuffer_file_segment* segment = evbuffer_file_segment_new(
            cache.Fd(), static_cast<ev_off_t>(player->at), static_cast<ev_off_t>(n), EVBUF_FS_DISABLE_LOCKING);
        if (!segment) break;
        evbuffer* output = bufferevent_get_output(evhttp_connection_get_bufferevent(player->connection));
        const int added = evbuffer_add_file_segment(output, segment, 0, static_cast<ev_off_t>(n));
        evbuffer_file_segment_free(segment);
        if (added != 0) break;
      }
      player->at += n;
      session_->Up().Add(n);
    }
    if (player->seek && !player->seek->Done())
      player->seek->Received(player->seekMoved ? cache.Have(player->seekFrom)
                                               : cache.Downloaded() - std::min(cache.Downloaded(), player->seekFrom));
    if (player->at >= player->end) {
      Finish(player, true);
      return false;
    }
    if (cache.Ended() && cache.Have(player->at) == 0) {
      Finish(player, false);
      return false;
    }
    return true;
  }
  CRingBuffer* ring = session_->Ring();
  while (Waiting(*player) < kLiveLowWater) {
    const size_t n = ring->Read(&player->at, Scratch(), kLivePiece);
    if (n == 0) break;
    evbuffer_add(chunk_, Scratch(), n);
    evhttp_send_reply_chunk_with_cb(request, chunk_, &CPlayServer::OnDrained, this);
    player->sent = true;
    session_->Up().Add(n);
  }
  if (session_->SourceEnded() && player->at >= ring->Written()) {
    Finish(player, session_->SourceComplete());
    return false;
  }
  return true;
}

}  // namespace p2pcore
