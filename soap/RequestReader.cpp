#include "soap/RequestReader.h"

#include <strings.h>

namespace {

CRequestReader* Self(http_parser* parser) { return static_cast<CRequestReader*>(parser->data); }

}  // namespace

CRequestReader::CRequestReader(size_t maxBytes) : maxBytes_(maxBytes) {
  http_parser_settings_init(&settings_);
  settings_.on_message_begin = &CRequestReader::OnMessageBegin;
  settings_.on_header_field = &CRequestReader::OnHeaderField;
  settings_.on_header_value = &CRequestReader::OnHeaderValue;
  settings_.on_headers_complete = &CRequestReader::OnHeadersComplete;
  settings_.on_body = &CRequestReader::OnBody;
  settings_.on_message_complete = &CRequestReader::OnMessageComplete;
  http_parser_init(&parser_, HTTP_REQUEST);
  parser_.data = this;
}

int CRequestReader::OnMessageBegin(http_parser* parser) {
  CRequestReader* self = Self(parser);
  self->field_.clear();
  self->value_.clear();
  self->inValue_ = false;
  self->expectContinue_ = false;
  self->headComplete_ = false;
  self->origin_.clear();
  self->hasOrigin_ = false;
  return 0;
}

int CRequestReader::OnHeaderField(http_parser* parser, const char* at, size_t length) {
  CRequestReader* self = Self(parser);
  self->inOrigin_ = false;
  if (self->inValue_) {
    self->field_.clear();
    self->value_.clear();
    self->inValue_ = false;
  }
  // Only short names matter here; a long one is kept short.
  if (self->field_.size() < 64) self->field_.append(at, std::min<size_t>(length, 64));
  return 0;
}

int CRequestReader::OnHeaderValue(http_parser* parser, const char* at, size_t length) {
  CRequestReader* self = Self(parser);
  self->inValue_ = true;
  if (self->value_.size() < 64) self->value_.append(at, std::min<size_t>(length, 64));
  if (strcasecmp(self->field_.c_str(), "Expect") == 0 && strcasecmp(self->value_.c_str(), "100-continue") == 0)
    self->expectContinue_ = true;
  if (strcasecmp(self->field_.c_str(), "Origin") == 0) {
    // The first Origin counts; an over-long one matches no listed origin.
    if (!self->hasOrigin_ || self->inOrigin_) {
      if (self->origin_.size() < kMaxOrigin) self->origin_.append(at, std::min(length, kMaxOrigin));
      self->hasOrigin_ = true;
      self->inOrigin_ = true;
    }
  }
  return 0;
}

int CRequestReader::OnHeadersComplete(http_parser* parser) {
  CRequestReader* self = Self(parser);
  self->headComplete_ = true;
  self->inOrigin_ = false;
  // HTTP/1.0 clients may post without a length and close their side after
  // the body; the parser would take that body as empty.
  if (parser->method == HTTP_POST && !(parser->flags & (F_CHUNKED | F_CONTENTLENGTH))) {
    self->untilEnd_ = true;
    return 1;  // no body for the parser: the reader takes the rest itself
  }
  return 0;
}

int CRequestReader::OnBody(http_parser* parser, const char* at, size_t length) {
  Self(parser)->body_.append(at, length);
  return 0;
}

int CRequestReader::OnMessageComplete(http_parser* parser) {
  CRequestReader* self = Self(parser);
  if (self->untilEnd_) return 0;
  self->complete_ = true;
  // Stops the parser right after this request: the bytes after it are the
  // next request's.
  http_parser_pause(parser, 1);
  return 0;
}

CRequestReader::State CRequestReader::Run(const char* data, size_t size) {
  if (untilEnd_) {
    if (raw_.size() + size > maxBytes_) return state_ = State::kTooLarge;
    raw_.append(data, size);
    body_.append(data, size);
    return state_ = State::kNeedMore;
  }
  const size_t parsed = http_parser_execute(&parser_, &settings_, data, size);
  const http_errno error = HTTP_PARSER_ERRNO(&parser_);
  if (error != HPE_OK && error != HPE_PAUSED) {
    raw_.append(data, size);
    return state_ = State::kMalformed;
  }
  if (raw_.size() + parsed > maxBytes_) return state_ = State::kTooLarge;
  raw_.append(data, parsed);
  if (untilEnd_) return Run(data + parsed, size - parsed);
  if (complete_) {
    pending_.append(data + parsed, size - parsed);
    return state_ = State::kComplete;
  }
  return state_ = State::kNeedMore;
}

CRequestReader::State CRequestReader::Feed(const char* data, size_t size) {
  if (state_ == State::kComplete) {
    pending_.append(data, size);
    return state_;
  }
  if (state_ != State::kNeedMore) return state_;
  return Run(data, size);
}

CRequestReader::State CRequestReader::EndOfStream() {
  if (state_ == State::kNeedMore && untilEnd_) {
    untilEnd_ = false;
    complete_ = true;
    state_ = State::kComplete;
  }
  return state_;
}

CRequestReader::State CRequestReader::Next() {
  raw_.clear();
  body_.clear();
  // Past a request that was not HTTP, or too large, nothing on the
  // connection can be framed again: it gives nothing more.
  if (state_ == State::kMalformed || state_ == State::kTooLarge) {
    pending_.clear();
    return state_ = State::kMalformed;
  }
  complete_ = false;
  headComplete_ = false;
  state_ = State::kNeedMore;
  if (HTTP_PARSER_ERRNO(&parser_) == HPE_PAUSED) http_parser_pause(&parser_, 0);
  std::string bytes;
  bytes.swap(pending_);
  return bytes.empty() ? state_ : Run(bytes.data(), bytes.size());
}
