// Frames the HTTP requests of one SOAP connection before the runtime sees them.
#pragma once

#include <http_parser.h>

#include <cstddef>
#include <cstdint>
#include <string>

/// One per connection, used by one thread at a time. Bytes from the socket go
/// in through `Feed`; the reader says when one request is whole (its head,
/// then its body by Content-Length, chunked to its last chunk, or, for a POST
/// that gives neither, up to the end of the stream), holding every request,
/// however framed, to `maxBytes` on the wire. `Raw` is the request exactly as
/// it came, for the runtime to parse; `Body` is its body decoded, for the
/// checks made before parsing. Bytes after the request (a pipelined one) stay
/// for `Next`.
class CRequestReader {
 public:
  enum class State {
    kNeedMore,   // feed more bytes (or EndOfStream)
    kComplete,   // Raw and Body hold one whole request
    kTooLarge,   // past maxBytes: refuse and close
    kMalformed,  // not HTTP as the parser knows it: Raw holds what came
  };

  explicit CRequestReader(size_t maxBytes);
  CRequestReader(const CRequestReader&) = delete;
  CRequestReader& operator=(const CRequestReader&) = delete;

  State Feed(const char* data, size_t size);
  /// The peer closed its sending side: completes a request read to the end
  /// of the stream; anything else half-read stays as it is.
  State EndOfStream();
  State state() const { return state_; }

  /// No byte of the next request has arrived yet.
  bool Idle() const { return raw_.empty() && pending_.empty(); }
  /// A whole request is waiting in the bytes already received.
  bool HasBufferedBytes() const { return !pending_.empty(); }

  const std::string& Raw() const { return raw_; }
  const std::string& Body() const { return body_; }
  bool IsPost() const { return parser_.method == HTTP_POST; }
  /// The head is in and the client waits for "100 Continue" before it
  /// sends the body.
  bool WaitsForContinue() const { return headComplete_ && expectContinue_ && !complete_ && !untilEnd_; }

  /// The request's Origin header (a web page's), once the head is in.
  bool HasOrigin() const { return hasOrigin_; }
  const std::string& Origin() const { return origin_; }

  /// Forgets the current request and starts on the bytes after it.
  State Next();

 private:
  static int OnMessageBegin(http_parser* parser);
  static int OnHeaderField(http_parser* parser, const char* at, size_t length);
  static int OnHeaderValue(http_parser* parser, const char* at, size_t length);
  static int OnHeadersComplete(http_parser* parser);
  static int OnBody(http_parser* parser, const char* at, size_t length);
  static int OnMessageComplete(http_parser* parser);
  State Run(const char* data, size_t size);

  const size_t maxBytes_;
  http_parser parser_;
  http_parser_settings settings_;
  State state_ = State::kNeedMore;
  std::string raw_;      // the current request's bytes as received
  std::string body_;     // its body, decoded
  std::string pending_;  // bytes received after the current request
  std::string field_;    // the header name being read
  bool inValue_ = false;
  std::string value_;
  bool expectContinue_ = false;
  bool headComplete_ = false;
  bool untilEnd_ = false;  // a POST with no length: the body runs to the end of the stream
  bool complete_ = false;
  static constexpr size_t kMaxOrigin = 1024;
  std::string origin_;
  bool hasOrigin_ = false;
  bool inOrigin_ = false;  // the header value being read is the first Origin's
};
