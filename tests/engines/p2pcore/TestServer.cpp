/*
 * Runs a libevent HTTP server on a loopback port with a thread of its own, and scripts the origins
 * that tests need: whole, held, stalled, cut short, paced or fed by hand. A request is counted and
 * matched to its route under the mutex, then its handler runs on the server thread without the
 * lock. Other threads reach the loop through Post, so the lists of held requests need no lock. A
 * held request leaves its list before its answer is ended, since libevent may free it from then
 * on.
 */
#include "tests/engines/p2pcore/TestServer.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <event2/thread.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace httptest {
namespace {

// Unlike assert this also works in builds with NDEBUG, and it ends the whole process rather than
// one test.
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "test server: %s failed\n", what);
    std::abort();
  }
}

// The query is left out, so "/a?x=1" is routed and counted as "/a".
std::string Path(evhttp_request* request) {
  const evhttp_uri* uri = evhttp_request_get_evhttp_uri(request);
  const char* path = uri ? evhttp_uri_get_path(uri) : nullptr;
  return path ? path : "";
}

// Keeps `request` in `list` until its connection closes. A request whose
// player went away is disowned by its connection (it has none any more) and
// is freed here.
void Hold(std::vector<evhttp_request*>* list, evhttp_request* request) {
  // The list is handed to libevent as a bare pointer, so it must outlive the connection. A
  // connection has one close callback, and setting it here replaces any earlier one.
  list->push_back(request);
  evhttp_connection_set_closecb(
      evhttp_request_get_connection(request),
      [](evhttp_connection* connection, void* arg) {
        auto* held = static_cast<std::vector<evhttp_request*>*>(arg);
        for (auto it = held->begin(); it != held->end();) {
          // Three cases: a request on another live connection stays; one on the closing connection
          // is only dropped, because the connection frees it; one without a connection has no
          // other owner and is freed.
          evhttp_connection* own = evhttp_request_get_connection(*it);
          if (own && own != connection) {
            ++it;
            continue;
          }
          if (!own) evhttp_request_free(*it);
          it = held->erase(it);
        }
      },
      list);
}

// A request answered in full no longer needs its close callback.
void Release(std::vector<evhttp_request*>* list, evhttp_request* request) {
  // The connection may live on for another request, so the callback must not stay behind with a
  // pointer to this list.
  if (evhttp_connection* connection = evhttp_request_get_connection(request))
    evhttp_connection_set_closecb(connection, nullptr, nullptr);
  for (auto it = list->begin(); it != list->end();) it = *it == request ? list->erase(it) : it + 1;
}

// The bytes are copied, so the caller's data may go at once. libevent adds chunk framing only when
// the reply announced no Content-Length.
void SendBody(evhttp_request* request, const char* data, size_t size) {
  evbuffer* buffer = evbuffer_new();
  evbuffer_add(buffer, data, size);
  evhttp_send_reply_chunk(request, buffer);
  evbuffer_free(buffer);
}

}  // namespace

// The bytes are little-endian 8-byte words, each holding its own offset. Positions 264 and 265 lie
// in word 264 (0x108), so they are 0x08 and 0x01, and the six after them 0. With `from` the result
// equals that slice of a longer body, so misplaced data shows up in a comparison.
std::string PositionBytes(size_t size, uint64_t from) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    const uint64_t at = from + i;
    const uint64_t word = at / 8 * 8;
    bytes[i] = static_cast<char>(word >> (8 * (at % 8)));
  }
  return bytes;
}

// The bytes go to the requests held when the task runs; a request that comes later does not get
// them, and with none held they are dropped.
void CFeed::Send(std::string bytes) {
  server_->Post([this, bytes = std::move(bytes)] {
    for (evhttp_request* request : requests_) SendBody(request, bytes.data(), bytes.size());
  });
}

void CFeed::End() {
  server_->Post([this] {
    // Requests that arrive from now on see this in the route made by Fed and are ended right after
    // their headers.
    ended_ = true;
    while (!requests_.empty()) {
      evhttp_request* request = requests_.back();
      Release(&requests_, request);
      evhttp_send_reply_end(request);
    }
  });
}

CTestServer::CTestServer(uint16_t port, const std::function<void(CTestServer&)>& routes) {
  // Routes are set before the socket is bound, so no early request can miss them. The port is read
  // back only further down, so Url does not yet give the bound one here.
  if (routes) routes(*this);
  // This must come before event_base_new: only a base made afterwards gets the locks that let Post
  // activate an event from another thread. The static makes it happen once per process.
  static const bool threads = evthread_use_pthreads() == 0;
  Check(threads, "evthread_use_pthreads");
  base_ = event_base_new();
  http_ = evhttp_new(base_);
  // With no descriptor and no timeout this event fires only when Post activates it; EV_PERSIST
  // keeps it added after each run.
  task_ = event_new(base_, -1, EV_PERSIST, &CTestServer::OnTask, this);
  Check(base_ && http_ && task_, "event_base_new");
  event_add(task_, nullptr);
  // libevent itself turns other methods away, so they never reach OnRequest and are not counted as
  // hits.
  evhttp_set_allowed_methods(http_, EVHTTP_REQ_GET | EVHTTP_REQ_HEAD | EVHTTP_REQ_POST);
  evhttp_set_gencb(http_, &CTestServer::OnRequest, this);
  evhttp_bound_socket* bound = evhttp_bind_socket_with_handle(http_, "127.0.0.1", port);
  Check(bound, "bind");
  sockaddr_in address{};
  socklen_t length = sizeof address;
  // With port 0 the kernel chose the port, so the real number is read from the socket.
  getsockname(evhttp_bound_socket_get_fd(bound), reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] {
    // A player or engine that goes in the middle of an answer fails that
    // write (libevent writes without MSG_NOSIGNAL), as in any server.
    sigset_t pipe;
    // The mask belongs to this thread alone; the rest of the process keeps its own handling of
    // SIGPIPE.
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    event_base_dispatch(base_);
  });
}

// Stalled answers are ended on the loop's thread, like all other work on requests, and the loop is
// told to stop in the same task, after anything posted earlier.
CTestServer::~CTestServer() {
  Post([this] {
    while (!stalled_.empty()) {
      evhttp_request* request = stalled_.back();
      Release(&stalled_, request);
      evhttp_send_reply_end(request);
    }
    event_base_loopexit(base_, nullptr);
  });
  thread_.join();
  // The thread is gone, so this one may touch the loop's objects. Closing the remaining
  // connections runs their close callbacks, which still use the held lists and free tick events;
  // the base therefore goes last.
  evhttp_free(http_);
  event_free(task_);
  event_base_free(base_);
}

std::string CTestServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void CTestServer::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  // Activating an event that is already active adds no second run: three quick posts may give one
  // OnTask call, which takes all three tasks.
  event_active(task_, EV_TIMEOUT, 0);
}

void CTestServer::OnTask(int, short, void* arg) {
  auto* self = static_cast<CTestServer*>(arg);
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard<std::mutex> lock(self->mutex_);
    // Taking the whole list lets the tasks run without the lock, so a task may itself call Post or
    // Route. What it posts waits for the next run.
    tasks.swap(self->tasks_);
  }
  for (auto& task : tasks) task();
}

void CTestServer::Route(const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  routes_[path] = std::move(handler);
}

// A path not asked for yet gives 0, and the lookup adds an entry for it. A hit is counted before
// its handler runs, so it shows that a request came, not that it was answered.
int CTestServer::Hits(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  return hits_[path];
}

void CTestServer::OnRequest(evhttp_request* request, void* arg) {
  auto* self = static_cast<CTestServer*>(arg);
  const std::string path = Path(request);
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(self->mutex_);
    ++self->hits_[path];
    const auto it = self->routes_.find(path);
    // The handler is copied so that it runs outside the lock. State that must last from one
    // request to the next therefore has to sit behind a shared pointer, not in the handler itself.
    if (it != self->routes_.end()) handler = it->second;
  }
  if (!handler) {
    evhttp_send_error(request, HTTP_NOTFOUND, nullptr);
    return;
  }
  // A fast origin: small replies go out at once.
  if (bufferevent* events = evhttp_connection_get_bufferevent(evhttp_request_get_connection(request))) {
    const int one = 1;
    ::setsockopt(bufferevent_getfd(events), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  handler(request);
}

void CTestServer::Serve(const std::string& path, std::string body, const std::string& type, Headers headers) {
  auto shared = std::make_shared<std::string>(std::move(body));
  Route(path, [shared, type, headers](evhttp_request* request) {
    evkeyvalq* out = evhttp_request_get_output_headers(request);
    if (!type.empty()) evhttp_add_header(out, "Content-Type", type.c_str());
    for (const auto& [name, value] : headers) evhttp_add_header(out, name.c_str(), value.c_str());
    evbuffer* buffer = evbuffer_new();
    // The buffer points into the string without copying it. The route's shared pointer keeps the
    // string alive, so the route must stay in place while a reply is going out.
    evbuffer_add_reference(buffer, shared->data(), shared->size(), nullptr, nullptr);
    evhttp_send_reply(request, HTTP_OK, "OK", buffer);
    evbuffer_free(buffer);
  });
}

// Until the returned function is called, requests wait without even a status line; afterwards they
// are answered at once. It may be called from any thread while the server lives, and a second call
// finds nothing held.
std::function<void()> CTestServer::Late(const std::string& path, std::string body) {
  struct State {
    std::string body;
    bool open = false;  // server thread only
    std::vector<evhttp_request*> held;  // server thread only
  };
  auto state = std::make_shared<State>();
  state->body = std::move(body);
  auto answer = [state](evhttp_request* request) {
    evbuffer* buffer = evbuffer_new();
    evbuffer_add_reference(buffer, state->body.data(), state->body.size(), nullptr, nullptr);
    evhttp_send_reply(request, HTTP_OK, "OK", buffer);
    evbuffer_free(buffer);
  };
  Route(path, [state, answer](evhttp_request* request) {
    if (state->open) return answer(request);
    Hold(&state->held, request);
  });
  return [this, state, answer] {
    Post([state, answer] {
      state->open = true;
      while (!state->held.empty()) {
        // Taken from the back, so the latest request is answered first.
        evhttp_request* request = state->held.back();
        Release(&state->held, request);
        answer(request);
      }
    });
  };
}

// The file is opened anew for each request, so a change to it shows in the next answer.
void CTestServer::ServeFile(const std::string& path, const std::string& file) {
  Route(path, [file](evhttp_request* request) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) {
      if (fd >= 0) ::close(fd);
      evhttp_send_error(request, HTTP_NOTFOUND, nullptr);
      return;
    }
    // One "bytes=first-last" range, for the benchmark's direct ranges.
    uint64_t first = 0, last = 0;
    const char* range = evhttp_find_header(evhttp_request_get_input_headers(request), "Range");
    // Both ends are required and must lie within the file. For 1000 bytes, "bytes=0-99" gives 100
    // bytes and "bytes 0-99/1000", while "bytes=100-" or "bytes=0-1000" gets the whole file with
    // status 200.
    const bool ranged = range && std::sscanf(range, "bytes=%" SCNu64 "-%" SCNu64, &first, &last) == 2 &&
                        first <= last && last < static_cast<uint64_t>(info.st_size);
    if (!ranged) {
      first = 0;
      last = static_cast<uint64_t>(info.st_size) - 1;
    }
    // For an empty file `last` has wrapped around to the largest value, so the length is set to 0
    // here rather than computed.
    const uint64_t length = info.st_size ? last - first + 1 : 0;
    evkeyvalq* headers = evhttp_request_get_output_headers(request);
    // The length must be announced: without it libevent would pick chunked encoding, and the
    // file's bytes, which bypass its framing below, would garble the reply.
    evhttp_add_header(headers, "Content-Length", std::to_string(length).c_str());
    if (ranged)
      evhttp_add_header(headers, "Content-Range", ("bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                                   std::to_string(info.st_size)).c_str());
    evhttp_send_reply_start(request, ranged ? 206 : HTTP_OK, ranged ? "Partial Content" : "OK");
    // Straight into the connection's output, which drains to the socket:
    // the kernel sends the file (a buffer of evhttp's own would map it).
    evbuffer* output = bufferevent_get_output(evhttp_connection_get_bufferevent(evhttp_request_get_connection(request)));
    evbuffer_add_file(output, fd, static_cast<ev_off_t>(first), static_cast<ev_off_t>(length));  // closes fd when sent
    evhttp_send_reply_end(request);
  });
}

void CTestServer::Echo(const std::string& path) {
  Route(path, [](evhttp_request* request) {
    evbuffer* buffer = evbuffer_new();
    // This moves the request's body into the reply instead of copying it.
    evbuffer_add_buffer(buffer, evhttp_request_get_input_buffer(request));
    evhttp_send_reply(request, HTTP_OK, "OK", buffer);
    evbuffer_free(buffer);
  });
}

void CTestServer::Status(const std::string& path, int code) {
  Route(path, [code](evhttp_request* request) { evhttp_send_error(request, code, nullptr); });
}

void CTestServer::Redirect(const std::string& path, const std::string& to) {
  Route(path, [to](evhttp_request* request) {
    evhttp_add_header(evhttp_request_get_output_headers(request), "Location", to.c_str());
    evhttp_send_reply(request, 302, "Found", nullptr);
  });
}

// The full length is announced but only `sent` bytes follow, which must not exceed the body. With
// 65536 announced and 1000 sent, the client waits for 64536 more until it leaves or the server is
// destroyed.
void CTestServer::Stall(const std::string& path, std::string body, size_t sent) {
  Route(path, [this, body, sent](evhttp_request* request) {
    evhttp_add_header(evhttp_request_get_output_headers(request), "Content-Length",
                      std::to_string(body.size()).c_str());
    evhttp_send_reply_start(request, HTTP_OK, "OK");
    SendBody(request, body.data(), sent);
    Hold(&stalled_, request);
  });
}

// `sent` must be from 1 up to the body's size: libevent ignores an empty chunk, and then the
// callback that closes the connection would never run. Freeing the connection frees the request
// too, so the reply is not ended separately.
void CTestServer::Cut(const std::string& body, size_t sent, evhttp_request* request) {
  evhttp_add_header(evhttp_request_get_output_headers(request), "Content-Length", std::to_string(body.size()).c_str());
  evhttp_send_reply_start(request, HTTP_OK, "OK");
  evbuffer* buffer = evbuffer_new();
  evbuffer_add(buffer, body.data(), sent);
  // Closed once the part has gone out: the body ends short of its length.
  evhttp_send_reply_chunk_with_cb(request, buffer, [](evhttp_connection* connection, void*) {
    evhttp_connection_free(connection);
  }, nullptr);
  evbuffer_free(buffer);
}

void CTestServer::Cut(const std::string& path, std::string body, size_t sent) {
  Route(path, [body, sent](evhttp_request* request) { Cut(body, sent, request); });
}

void CTestServer::CutOnce(const std::string& path, std::string body, size_t sent, bool ranges) {
  // Shared because OnRequest runs a copy of the handler; a plain bool would be false again in each
  // copy. Only the server thread uses it, so it needs no lock.
  auto cut = std::make_shared<bool>(false);
  Route(path, [body, sent, ranges, cut](evhttp_request* request) {
    if (!*cut) {
      *cut = true;
      Cut(body, sent, request);
      return;
    }
    uint64_t first = 0;
    const char* range = evhttp_find_header(evhttp_request_get_input_headers(request), "Range");
    // Only the start of the range counts; an end is ignored. For a body of 5000, "bytes=1000-"
    // gives 4000 bytes and "bytes 1000-4999/5000"; a start at or past the end gets the whole body
    // with status 200.
    const bool ranged = ranges && range && std::sscanf(range, "bytes=%" SCNu64 "-", &first) == 1 && first < body.size();
    if (!ranged) first = 0;
    evkeyvalq* headers = evhttp_request_get_output_headers(request);
    evhttp_add_header(headers, "Content-Length", std::to_string(body.size() - first).c_str());
    if (ranged)
      evhttp_add_header(headers, "Content-Range", ("bytes " + std::to_string(first) + "-" +
                                                   std::to_string(body.size() - 1) + "/" + std::to_string(body.size())).c_str());
    evbuffer* buffer = evbuffer_new();
    evbuffer_add(buffer, body.data() + first, body.size() - first);
    evhttp_send_reply(request, ranged ? 206 : HTTP_OK, ranged ? "Partial Content" : "OK", buffer);
    evbuffer_free(buffer);
  });
}

// One paced answer under way: a slice of the body every tick, while the
// connection has sent the last one. Freed when it is done or its
// connection closes.
struct CPacedFile::Sending {
  static constexpr int kTicksPerSecond = 100;
  evhttp_request* request = nullptr;
  evhttp_connection* connection = nullptr;
  std::shared_ptr<const std::string> body;
  // Positions count from the start of the whole body, not of the answer, and `end` is one past the
  // last byte to send.
  uint64_t at = 0, end = 0, slice = 0;
  uint64_t cutAt = UINT64_MAX;  // where the connection is closed short of the end
  event* tick = nullptr;

  ~Sending() {
    if (tick) event_free(tick);
  }
  static void OnTick(int, short, void* arg) {
    auto* self = static_cast<Sending*>(arg);
    evbuffer* output = bufferevent_get_output(evhttp_connection_get_bufferevent(self->connection));
    // Closing waits for an empty output, as freeing the connection drops unsent bytes. The close
    // callback is cleared first, or it would delete this object a second time.
    if (self->at >= self->cutAt && evbuffer_get_length(output) == 0) {
      // What was sent is out: the body ends short of its length.
      evhttp_connection_set_closecb(self->connection, nullptr, nullptr);
      evhttp_connection_free(self->connection);
      delete self;
      return;
    }
    // A slow reader holds the pace back: a new slice is added only while less than one is waiting,
    // so under two slices of body are ever queued.
    if (evbuffer_get_length(output) < self->slice && self->at < self->cutAt) {
      const uint64_t n = std::min({self->slice, self->end - self->at, self->cutAt - self->at});
      SendBody(self->request, self->body->data() + self->at, static_cast<size_t>(n));
      self->at += n;
    }
    // An answer to be cut keeps ticking here until its output has drained; it never reaches the
    // regular end below.
    if (self->at < self->end || self->at >= self->cutAt) return;
    evhttp_connection_set_closecb(self->connection, nullptr, nullptr);
    evhttp_send_reply_end(self->request);
    // This frees the tick event inside its own callback, which libevent allows on the loop's
    // thread.
    delete self;
  }
  // Runs when the connection closes before the answer is done. Deleting the object also stops its
  // ticks, which would otherwise use the dead connection.
  static void OnClose(evhttp_connection*, void* arg) {
    auto* self = static_cast<Sending*>(arg);
    // Disowned by its connection, the request is ours to free.
    if (!evhttp_request_get_connection(self->request)) evhttp_request_free(self->request);
    delete self;
  }
};

std::vector<CPacedFile::Asked> CPacedFile::Requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return asked_;
}

// Answers under way hold their own pointer to the old body and finish with it. Body and tag change
// under one lock, so a new request never sees the one without the other.
void CPacedFile::Replace(std::string body, std::string etag) {
  std::lock_guard<std::mutex> lock(mutex_);
  body_ = std::make_shared<const std::string>(std::move(body));
  etag_ = std::move(etag);
}

std::shared_ptr<CPacedFile> CTestServer::Paced(const std::string& path, std::string body, PacedOptions options) {
  auto file = std::make_shared<CPacedFile>();
  file->Replace(std::move(body), options.etag);
  Route(path, [this, file, options](evhttp_request* request) {
    evkeyvalq* in = evhttp_request_get_input_headers(request);
    const char* range = evhttp_find_header(in, "Range");
    const char* ifRange = evhttp_find_header(in, "If-Range");
    std::shared_ptr<const std::string> body;
    std::string etag;
    bool cut = false;
    {
      std::lock_guard<std::mutex> lock(file->mutex_);
      // Requests count from 0, as the size is taken before this one is added: cutRequest 1 cuts
      // the second.
      cut = static_cast<int>(file->asked_.size()) == options.cutRequest;
      file->asked_.push_back({range ? range : "", ifRange ? ifRange : ""});
      body = file->body_;
      etag = file->etag_;
    }
    const uint64_t size = body->size();
    uint64_t first = 0, last = size ? size - 1 : 0;
    // With only a start given, `last` keeps its preset value: "bytes=500-" on 1000 bytes gives 500
    // to 999.
    const int fields = range ? std::sscanf(range, "bytes=%" SCNu64 "-%" SCNu64, &first, &last) : 0;
    // An If-Range that differs from the current tag turns the answer into the whole body with
    // status 200, unless the options say to ignore it. With `ranges` set but not `answersRanges`,
    // ranges are advertised yet not served.
    const bool ranged = options.ranges && options.answersRanges && fields >= 1 && first < size && first <= last &&
                        (!ifRange || !options.honorsIfRange || (!etag.empty() && etag == ifRange));
    if (!ranged) {
      first = 0;
      last = size ? size - 1 : 0;
    }
    // An end past the body is pulled back: "bytes=900-5000" on 1000 bytes sends 900 to 999.
    last = std::min(last, size ? size - 1 : 0);
    evkeyvalq* headers = evhttp_request_get_output_headers(request);
    if (options.ranges) evhttp_add_header(headers, "Accept-Ranges", "bytes");
    if (!etag.empty()) evhttp_add_header(headers, "ETag", etag.c_str());
    evhttp_add_header(headers, "Content-Length", std::to_string(size ? last - first + 1 : 0).c_str());
    if (ranged)
      evhttp_add_header(headers, "Content-Range", ("bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                                   "/" + std::to_string(size)).c_str());
    evhttp_send_reply_start(request, ranged ? 206 : HTTP_OK, ranged ? "Partial Content" : "OK");
    // From here the object owns itself: either OnTick or OnClose deletes it.
    auto* sending = new CPacedFile::Sending;
    sending->request = request;
    sending->connection = evhttp_request_get_connection(request);
    sending->body = std::move(body);
    sending->at = first;
    sending->end = size ? last + 1 : 0;
    // The cut counts from the start of this answer. Starting at 1000 with cutAfter 500, it falls
    // at 1500; if the answer ends there or earlier, it is sent in full.
    if (cut && first + options.cutAfter < sending->end) sending->cutAt = first + options.cutAfter;
    // At 100 ticks a second, 1000000 bytes per second make slices of 10000. The division rounds
    // down, so 250 gives 2 per tick, and the floor of one byte makes 100 bytes per second the
    // slowest pace.
    sending->slice = std::max<uint64_t>(1, options.bytesPerSecond / CPacedFile::Sending::kTicksPerSecond);
    sending->tick = event_new(base_, -1, EV_PERSIST, &CPacedFile::Sending::OnTick, sending);
    evhttp_connection_set_closecb(sending->connection, &CPacedFile::Sending::OnClose, sending);
    const timeval every{0, 1000000 / CPacedFile::Sending::kTicksPerSecond};
    event_add(sending->tick, &every);
  });
  return file;
}

// A negative length announces none, so an HTTP/1.1 client gets a chunked reply. The headers go out
// before anything is fed.
std::shared_ptr<CFeed> CTestServer::Fed(const std::string& path, int64_t length) {
  auto feed = std::make_shared<CFeed>();
  feed->server_ = this;
  Route(path, [feed, length](evhttp_request* request) {
    if (length >= 0)
      evhttp_add_header(evhttp_request_get_output_headers(request), "Content-Length",
                        std::to_string(length).c_str());
    evhttp_send_reply_start(request, HTTP_OK, "OK");
    if (feed->ended_) {
      evhttp_send_reply_end(request);
      return;
    }
    Hold(&feed->requests_, request);
  });
  return feed;
}

// The socket is bound but never listens, so connections to it are refused while no one else can be
// given the port. The port is left at 0 for the kernel to choose.
CRefusingPort::CRefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port_ = ntohs(address.sin_port);
}

// Gives the port up so that a server can bind it; a second call does nothing.
void CRefusingPort::Release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace httptest
