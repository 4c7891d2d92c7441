// An HTTP server on 127.0.0.1 for the engine's tests and its benchmark:
// libevent's evhttp on a thread of its own, with routes that behave well
// (a body, a file, a fed stream) and routes that do not (a redirect loop,
// a stall, a cut body). Routes are set before the first request for them;
// everything else runs on the server's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct event;
struct event_base;
struct evhttp;
struct evhttp_request;

namespace httptest {

/// A port on 127.0.0.1 that nobody listens at, for now: held bound and not
/// listening, so that connections to it are refused and no other server
/// takes it while the object lives.
class CRefusingPort {
 public:
  CRefusingPort();
  CRefusingPort(const CRefusingPort&) = delete;
  CRefusingPort& operator=(const CRefusingPort&) = delete;
  ~CRefusingPort() { Release(); }
  uint16_t Port() const { return port_; }
  /// Right before a server of the test's own binds the port.
  void Release();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

/// A port on 127.0.0.1 that nobody listened at a moment ago.
inline uint16_t FreePort() { return CRefusingPort().Port(); }

/// Bytes the test hands to a fed route's players as it likes: the stream
/// of a live source, or a VOD body that arrives as slowly as the test says.
class CFeed {
 public:
  /// Sends `bytes` to every request of the route that has come (see Hits).
  void Send(std::string bytes);
  /// Ends the body of every request.
  void End();

 private:
  friend class CTestServer;
  class CTestServer* server_ = nullptr;
  std::vector<evhttp_request*> requests_;  // server thread only
  bool ended_ = false;                     // server thread only
};

/// How a paced route serves its file.
struct PacedOptions {
  uint64_t bytesPerSecond = 1u << 20;  // each request's pace
  bool ranges = true;  // "Accept-Ranges: bytes", and 206 for "bytes=a-" and "bytes=a-b"
  bool answersRanges = true;  // false: says it takes ranges, answers them whole (200)
  bool honorsIfRange = true;  // false: serves the range whatever If-Range names
  std::string etag = "\"v1\"";  // none when empty
  int cutRequest = -1;        // this request (counted from 0) has its connection closed ...
  uint64_t cutAfter = 0;      // ... after this many bytes of its body
};

/// A paced route's file: the test may change it while it is served, and
/// reads what each request asked. Its methods may be called on any thread.
class CPacedFile {
 public:
  struct Asked {
    std::string range;    // the Range header, empty when none
    std::string ifRange;  // the If-Range header, empty when none
  };
  std::vector<Asked> Requests();
  /// Requests from now on get `body` under `etag` (those under way go on
  /// with what they had).
  void Replace(std::string body, std::string etag);

 private:
  friend class CTestServer;
  struct Sending;
  std::mutex mutex_;
  std::shared_ptr<const std::string> body_;
  std::string etag_;
  std::vector<Asked> asked_;
};

class CTestServer {
 public:
  /// Listens at `port` (any free port when 0).
  explicit CTestServer(uint16_t port = 0) : CTestServer(port, nullptr) {}
  /// Listens once `routes` has set up what it serves, so that no request
  /// can come before them.
  CTestServer(uint16_t port, const std::function<void(CTestServer&)>& routes);
  ~CTestServer();

  uint16_t Port() const { return port_; }
  std::string Url(const std::string& path) const;

  using Headers = std::vector<std::pair<std::string, std::string>>;
  /// `body` with its length, under `type` (none when empty) and `headers`.
  void Serve(const std::string& path, std::string body, const std::string& type = "application/octet-stream",
             Headers headers = {});
  /// Holds each request unanswered until the call returned is made, which
  /// answers them (and every later one at once) with `body`.
  std::function<void()> Late(const std::string& path, std::string body);
  /// A file's bytes, sent by the kernel from the file.
  void ServeFile(const std::string& path, const std::string& file);
  /// The request's body sent back.
  void Echo(const std::string& path);
  /// A status with no body (404, 403 ...).
  void Status(const std::string& path, int code);
  /// A redirect to `to` (itself, for a loop).
  void Redirect(const std::string& path, const std::string& to);
  /// Headers promising `length` bytes, the first `sent` of `body`, then
  /// silence (stall) or a closed connection (cut).
  void Stall(const std::string& path, std::string body, size_t sent);
  void Cut(const std::string& path, std::string body, size_t sent);
  /// Cut the first time; then the whole body, from the start of a
  /// "bytes=N-" range when `ranges` (206), else whole (200).
  void CutOnce(const std::string& path, std::string body, size_t sent, bool ranges);
  /// `body` at a pace, whole or in ranges as `options` say, with a
  /// Content-Length and an If-Range that must name the tag for a range.
  std::shared_ptr<CPacedFile> Paced(const std::string& path, std::string body, PacedOptions options = {});
  /// A route fed by the test; `length` < 0: no length (chunked).
  std::shared_ptr<CFeed> Fed(const std::string& path, int64_t length = -1);

  /// How many requests a path has had.
  int Hits(const std::string& path);

  /// Runs `task` on the server's thread.
  void Post(std::function<void()> task);

 private:
  using Handler = std::function<void(evhttp_request*)>;
  static void OnRequest(evhttp_request* request, void* self);
  static void OnTask(int, short, void* self);
  void Route(const std::string& path, Handler handler);
  static void Cut(const std::string& body, size_t sent, evhttp_request* request);

  event_base* base_ = nullptr;
  evhttp* http_ = nullptr;
  event* task_ = nullptr;
  uint16_t port_ = 0;
  std::mutex mutex_;  // guards the maps and the tasks
  std::map<std::string, Handler> routes_;
  std::map<std::string, int> hits_;
  std::vector<std::function<void()>> tasks_;
  std::vector<evhttp_request*> stalled_;  // server thread only: answered when the server goes
  std::thread thread_;
};

/// Bytes that say where they are: each 8-byte word holds its own offset,
/// so any run of them shows which part of the stream it is.
std::string PositionBytes(size_t size, uint64_t from = 0);

}  // namespace httptest
