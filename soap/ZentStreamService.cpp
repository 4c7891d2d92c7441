#include "soap/ZentStreamService.h"

#include <sys/socket.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/CodePage.h"
#include "platform/ServiceLog.h"
#include "platform/System.h"
#include "platform/TraceLog.h"
#include "platform/Url.h"
#include "soap/AccessPassword.h"
#include "soap/HandlerContext.h"
#include "soap/RequestCheck.h"
#include "soap/RequestReader.h"
#include "soap/SoapConnection.h"
#include "stream/BlockBuffer.h"
#include "stream/ChannelProperty.h"
#include "stream/Pack.h"

// The runtime library looks the namespace table up by this global name.
#include "ZentStream.nsmap"

namespace {


constexpr int kResultCanWork = 1;
constexpr int kResultOk = 0;
constexpr int kResultBadPassword = -1;
constexpr int kResultCallFailed = -2;
constexpr int kResultBadArgument = -3;
constexpr int kResultStartStopFailed = -15;
constexpr int kResultNoUrl = -17;

constexpr char kPolicyDocument[] =
    "<?xml version=\"1.0\" ?>\n"
    "<!DOCTYPE cross-domain-policy   \n"
    "SYSTEM \"http://www.adobe.com/xml/dtds/cross-domain-policy.dtd\">\n"
    "<cross-domain-policy>\n"
    "<allow-access-from domain=\"*\" />\n"
    "</cross-domain-policy>\n";
static_assert(sizeof kPolicyDocument - 1 == 198, "the policy document is 198 bytes");

constexpr char kForbidden[] =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 10\r\nConnection: close\r\n\r\n"
    "Forbidden\n";

// RFC 1123 date in English and UTC, whatever the locale and time zone.
std::string HttpDate(int64_t unixSeconds) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::tm t = platform::UtcTime(unixSeconds);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday], t.tm_mday,
                kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

// A request text as the stream object takes it: its bytes in the thread's
// ANSI code page, widened; null stays null.
class RequestString {
 public:
  explicit RequestString(const char* text) {
    if (text) {
      str_ = SysAllocString(platform::AnsiToWide(text));
      if (!str_) throw std::bad_alloc();
    }
  }
  RequestString(const RequestString&) = delete;
  RequestString& operator=(const RequestString&) = delete;
  ~RequestString() { SysFreeString(str_); }
  BSTR get() const { return str_; }

 private:
  BSTR str_ = nullptr;
};

std::string Narrow(BSTR text) { return platform::WideToAnsi(std::u16string_view(text, SysStringLen(text))); }

}  // namespace

namespace {

// Methods the service does not serve get the runtime's method fault, not the
// runtime's empty answers (HEAD) or a SOAP dispatch (PUT).
int RefuseHead(struct soap*) { return SOAP_HTTP_METHOD; }
int RefusePut(struct soap*) { return SOAP_PUT_METHOD; }

}  // namespace

CZentStreamService::CZentStreamService(soap_mode imode, soap_mode omode) : ZentStreamService(imode, omode) {
  defaultParseHeader_ = fparsehdr;
  fparsehdr = &CZentStreamService::ParseHeader;
  fhead = &RefuseHead;
  fput = &RefusePut;
  defaultRecv_ = frecv;
  frecv = &CZentStreamService::ReceiveRequest;
  defaultSend_ = fsend;
  fsend = &CZentStreamService::SendOrHold;
  defaultClose_ = fclose;
  fclose = &CZentStreamService::CloseOrHold;
  defaultPostHeader_ = fposthdr;
  fposthdr = &CZentStreamService::PostHeader;
  recv_maxlength = kMaxRequestBytes;
  defaultCorsAllow_ = cors_allow;
}

CZentStreamService::CZentStreamService(const CZentStreamService& other)
    : ZentStreamService(other),
      defaultParseHeader_(other.defaultParseHeader_),
      defaultRecv_(other.defaultRecv_),
      defaultSend_(other.defaultSend_),
      defaultClose_(other.defaultClose_),
      defaultPostHeader_(other.defaultPostHeader_),
      defaultCorsAllow_(other.defaultCorsAllow_) {}

// The runtime's own teardown (in the base class) calls these hooks after this
// object is gone: it gets its own back.
CZentStreamService::~CZentStreamService() {
  frecv = defaultRecv_;
  fsend = defaultSend_;
  fclose = defaultClose_;
}

ZentStreamService* CZentStreamService::copy() { return new (std::nothrow) CZentStreamService(*this); }

HandlerContext* CZentStreamService::Context() const { return static_cast<HandlerContext*>(user); }

// --- Serving ----------------------------------------------------------------

// The runtime names credentials beside any allowed origin; browsers refuse
// an answer that pairs them with "*", so a page of any origin gets none.
int CZentStreamService::PostHeader(struct soap* soap, const char* key, const char* value) {
  auto* self = static_cast<CZentStreamService*>(soap);
  if (key && ::strcasecmp(key, "Access-Control-Allow-Credentials") == 0 &&
      (!soap->cors_allow || std::strcmp(soap->cors_allow, "*") == 0))
    return SOAP_OK;
  return self->defaultPostHeader_ ? self->defaultPostHeader_(soap, key, value) : SOAP_OK;
}

int CZentStreamService::ParseHeader(struct soap* soap, const char* key, const char* value) {
  auto* self = static_cast<CZentStreamService*>(soap);
  // The runtime takes a negative or absurd length at its word and sizes a
  // buffer from it: only plain decimal lengths within the request limit pass.
  if (key && value && soap_tag_cmp(key, "Content-Length") == 0) {
    const char* p = value;
    while (*p == ' ') ++p;
    uint64_t length = 0;
    bool digits = false;
    for (; *p >= '0' && *p <= '9'; ++p, digits = true) {
      length = length * 10 + static_cast<uint64_t>(*p - '0');
      if (length > kMaxRequestBytes) return SOAP_LENGTH;
    }
    while (*p == ' ') ++p;
    if (!digits || *p) return SOAP_LENGTH;
  }
  if (key && value && soap_tag_cmp(key, "Host") == 0) {
    self->host_ = value;
    self->hasHost_ = true;
  }
  // The request reader answered it before the body came; the runtime's
  // second answer would come after.
  if (key && soap_tag_cmp(key, "Expect") == 0) return SOAP_OK;
  return self->defaultParseHeader_ ? self->defaultParseHeader_(soap, key, value) : SOAP_OK;
}

// Browsers let any page reach 127.0.0.1 under a host name of its own (DNS
// rebinding); only requests that name the loopback are ours. Players that
// send no Host header at all are served as always.
bool CZentStreamService::HostIsLoopback() const {
  if (!hasHost_) return true;
  std::string host = host_;
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.find(']');
    if (close == std::string::npos) return false;
    const std::string rest = host.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
    host = host.substr(0, close + 1);
  } else if (const size_t colon = host.find(':'); colon != std::string::npos) {
    host.resize(colon);
  }
  return host == "127.0.0.1" || soap_tag_cmp(host.c_str(), "localhost") == 0 || host == "[::1]";
}

void CZentStreamService::SendRaw(const std::string& bytes) {
  ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

std::string CZentStreamService::PolicyResponse(int64_t unixSeconds) {
  const std::string lastModified = HttpDate(unixSeconds);
  const std::string date = HttpDate(unixSeconds);
  char head[1000] = {};
  std::snprintf(head, sizeof head,
                "HTTP/1.1 200 OK\r\n"
                "Date: %s\r\n"
                "Server: Vornik Simple Server\r\n"
                "Last-Modified: %s\r\n"
                "ETag: ======\r\n"
                "Content-Type: application/xml\r\n"
                "Connection: Keep-Alive\r\n"
                "Content-Length: %d\r\n"
                "Accept-Ranges: bytes\r\n"
                "Cache-Control: max-age=120\r\n"
                "Keep-Alive: timeout=15,max=100\r\n"
                "\r\n",
                date.c_str(), lastModified.c_str(), static_cast<int>(sizeof kPolicyDocument - 1));
  return std::string(head) + kPolicyDocument;
}

size_t CZentStreamService::ReceiveRequest(struct soap* soap, char* buffer, size_t length) {
  auto* self = static_cast<CZentStreamService*>(soap);
  if (!self->connection_) return 0;
  const std::string& raw = self->connection_->reader.Raw();
  if (self->delivered_ >= raw.size()) return 0;
  const size_t count = std::min(length, raw.size() - self->delivered_);
  std::memcpy(buffer, raw.data() + self->delivered_, count);
  self->delivered_ += count;
  return count;
}

bool CZentStreamService::CheckRequest() {
  const CRequestReader& reader = connection_->reader;
  delivered_ = 0;
  cors_allow = defaultCorsAllow_;
  http_extra_header = nullptr;
  const HandlerContext* context = Context();
  const std::vector<std::string>* origins = context ? context->Origins() : nullptr;
  if (origins && !origins->empty() && reader.HasOrigin()) {
    // A page outside the operator's list gets nothing but the refusal; a
    // listed one is named in the answer, and caches must keep them apart.
    if (std::find(origins->begin(), origins->end(), reader.Origin()) == origins->end()) {
      TraceLog("SOAP request refused: origin not allowed\n");
      SendRaw(kForbidden);
      keep_alive = 0;
      soap_force_closesock(this);
      return false;
    }
    corsOrigin_ = reader.Origin();
    cors_allow = corsOrigin_.c_str();
    http_extra_header = "Vary: Origin";
  }
  // What did not come whole goes to the runtime as it came: it answers the
  // cut or garbled request as it always has.
  if (reader.state() == CRequestReader::State::kTooLarge) return Refuse(SOAP_LENGTH, "Request too large");
  if (reader.state() != CRequestReader::State::kComplete || !reader.IsPost()) return true;
  switch (CheckRequestBody(reader.Body())) {
    case RequestVerdict::kAccept:
      return true;
    case RequestVerdict::kTooManyAttributes:
      return Refuse(SOAP_CLI_FAULT, "Too many attributes on one element");
    case RequestVerdict::kTooLarge:
      return Refuse(SOAP_LENGTH, "Request too large");
    case RequestVerdict::kMalformed:
      return Refuse(SOAP_CLI_FAULT, "Request is not well-formed XML");
  }
  return true;
}

int CZentStreamService::SendOrHold(struct soap* soap, const char* data, size_t length) {
  auto* self = static_cast<CZentStreamService*>(soap);
  if (self->ticket_.verdict == CPasswordLimiter::Verdict::kNow)
    return self->defaultSend_ ? self->defaultSend_(soap, data, length) : SOAP_OK;
  if (self->ticket_.verdict == CPasswordLimiter::Verdict::kHold) self->held_.append(data, length);
  return SOAP_OK;
}

int CZentStreamService::CloseOrHold(struct soap* soap) {
  auto* self = static_cast<CZentStreamService*>(soap);
  if (self->ticket_.verdict != CPasswordLimiter::Verdict::kNow) return SOAP_OK;
  return self->defaultClose_ ? self->defaultClose_(soap) : SOAP_OK;
}

bool CZentStreamService::HandOverHeld() {
  if (ticket_.verdict == CPasswordLimiter::Verdict::kNow) return false;
  const int held = socket;
  socket = SOAP_INVALID_SOCKET;
  keep_alive = 0;
  HandlerContext* context = Context();
  if (ticket_.verdict == CPasswordLimiter::Verdict::kHold && context && context->Limiter())
    context->Limiter()->Hold(held, std::move(held_), ticket_.due);
  else
    ::close(held);
  held_.clear();
  ticket_ = {};
  error = SOAP_STOP;
  return true;
}

bool CZentStreamService::Refuse(int status, const char* reason) {
  TraceLog("SOAP request refused: %s\n", reason);
  keep_alive = 0;
  soap_set_sender_error(this, reason, nullptr, status);
  soap_send_fault(this);
  if (soap_valid_socket(socket)) soap_force_closesock(this);
  return false;
}

CZentStreamService::ServeResult CZentStreamService::Serve(SoapConnection& connection) {
  socket = connection.socket;
  connection_ = &connection;
  // Whatever an earlier connection left in this context is not this one's.
  error = SOAP_OK;
  bufidx = 0;
  buflen = 0;
  ahead = 0;
  keep_alive = connection.keepAlive;
  ServeResult result = ServeResult::kDone;
  while (ServeRequest(connection)) {
    // A request sent behind this one (pipelined) is served at once; the
    // socket itself is for the caller to wait on.
    connection.NextRequest();
    if (connection.reader.state() != CRequestReader::State::kNeedMore) continue;
    connection.keepAlive = keep_alive;
    result = ServeResult::kKeep;
    break;
  }
  if (result == ServeResult::kDone && soap_valid_socket(socket)) soap_force_closesock(this);
  socket = SOAP_INVALID_SOCKET;
  connection_ = nullptr;
  return result;
}

bool CZentStreamService::ServeRequest(SoapConnection& connection) {
  soap_begin(this);
  ticket_ = {};
  held_.clear();
  host_.clear();
  hasHost_ = false;
  bool last = false;
  if (connection.requestsLeft != 0 && --connection.requestsLeft == 0) last = true;
  if (last) keep_alive = 0;

  if (!CheckRequest()) return false;
  if (soap_begin_recv(this)) {
    if (error == SOAP_GET_METHOD) {
      error = SOAP_OK;
      SendRaw(HostIsLoopback() ? PolicyResponse(platform::GetSystemTime().seconds) : kForbidden);
      keep_alive = 0;
      soap_closesock(this);
    } else if (error < SOAP_STOP) {
      soap_send_fault(this);
    } else {
      soap_closesock(this);
    }
    return false;
  }
  if (last) keep_alive = 0;  // the request's own Connection header must not extend the limit
  // The runtime would echo a SOAP 1.2 request's action into the response's
  // Content-Type; clients know the bare type, and dispatch never reads it.
  action = nullptr;
  if (!HostIsLoopback()) {
    SendRaw(kForbidden);
    keep_alive = 0;
    soap_closesock(this);
    return false;
  }
  if (soap_envelope_begin_in(this)) {
    soap_send_fault(this);
    return false;
  }
  // No response shares a pointer (every text is a copy of its own), so the
  // multi-reference pass finds nothing to mark: skipping it leaves the bytes
  // of a SOAP 1.1 response as they are. SOAP 1.2 keeps the full mode, whose
  // tree mode would drop the response's encodingStyle.
  if (version == 1)
    omode |= SOAP_XML_TREE;
  else
    omode &= ~SOAP_XML_TREE;
  if (soap_recv_header(this) || soap_body_begin_in(this) || dispatch() || (fserveloop && fserveloop(this))) {
    soap_send_fault(this);
    HandOverHeld();
    return false;
  }
  if (HandOverHeld()) return false;
  // What the request left (deserialised data, response texts) goes before
  // the next one is read.
  destroy();
  if (HandlerContext* context = Context()) context->ReleaseResponseBuffers();
  return keep_alive && soap_valid_socket(socket);
}

// --- Handlers -----------------------------------------------------------------

// A request from a web page (it has an Origin) whose origin the operator did
// not list: the page may be any site's.
bool CZentStreamService::FromUnlistedPage() const {
  if (!connection_ || !connection_->reader.HasOrigin()) return false;
  const HandlerContext* context = Context();
  const std::vector<std::string>* origins = context ? context->Origins() : nullptr;
  return !origins || std::find(origins->begin(), origins->end(), connection_->reader.Origin()) == origins->end();
}

bool CZentStreamService::CheckPassword(const char* text) {
  const std::string candidate =
      text && *text ? platform::WideToAnsi(platform::Utf8ToWide(text)) : std::string();
  HandlerContext* context = Context();
  const AccessPassword* password = context ? context->Password() : nullptr;
  CPasswordLimiter* limiter = context ? context->Limiter() : nullptr;
  const AccessPassword::Quick quick = password ? password->QuickMatch(candidate) : AccessPassword::Quick::kFail;
  if (quick == AccessPassword::Quick::kPass) return true;
  if (quick == AccessPassword::Quick::kCostly && !limiter) return password->Matches(candidate);
  if (limiter) {
    // A password not known right is most likely a guess: it takes its turn
    // in the limiter before the costly hash, which only an answer due now
    // pays for. A flood of guesses then costs the workers what the
    // limiter's rate allows, and the right password, known after its first
    // check, passes above without waiting.
    ticket_ = limiter->Judge();
    if (quick == AccessPassword::Quick::kCostly && ticket_.verdict == CPasswordLimiter::Verdict::kNow &&
        password->Matches(candidate))
      return true;
    // The connection ends with this answer, whenever it leaves.
    if (ticket_.verdict != CPasswordLimiter::Verdict::kNow) keep_alive = 0;
  }
  return false;
}

template <class Response>
IZentStreamSvr* CZentStreamService::Admit(const char* pwd, Response& response, int& status) {
  status = SOAP_OK;
  if (!CheckPassword(pwd)) {
    response.result = kResultBadPassword;
    return nullptr;
  }
  IZentStreamSvr* svr = StreamObject();
  if (!svr) status = SOAP_SVR_FAULT;
  return svr;
}

IZentStreamSvr* CZentStreamService::StreamObject() {
  HandlerContext* context = Context();
  return context ? context->StreamObject() : nullptr;
}

int CZentStreamService::TestConnect(char* password, struct ns__TestConnectResponse& response) {
  if (!CheckPassword(password)) {
    // The runtime's own text quotes the element; clients know it in brackets.
    char text[sizeof tag + 100];
    if (*tag)
      std::snprintf(text, sizeof text, "Validation constraint violation: prohibited attribute present in element <%s>",
                    tag);
    else
      std::snprintf(text, sizeof text, "Validation constraint violation: prohibited attribute present");
    return soap_set_sender_error(this, soap_strdup(this, text), nullptr, SOAP_PROHIBITED);
  }
  IZentStreamSvr* svr = StreamObject();
  VARIANT_BOOL canWork = VARIANT_FALSE;
  response.result = svr && svr->CanWork(&canWork) == S_OK && canWork == VARIANT_TRUE ? kResultCanWork : kResultOk;
  return SOAP_OK;
}

int CZentStreamService::startStream(char* pwd, struct stream_info* info, struct ns__startStreamResponse& response) {
  if (!info) {
    response.result = kResultBadArgument;
    return SOAP_OK;
  }
  int status;
  IZentStreamSvr* svr = Admit(pwd, response, status);
  if (!svr) return status;

  const RequestString nat(info->strNat), cgi(info->strCGI), action(info->strAction), stun(info->strStun),
      movieUrl(info->strMovieURL);
  BlockBuffer block;
  PropertyPairs pairs;
  const int count = info->propList.__ptr ? std::max(info->propList.__size, 0) : 0;
  pairs.reserve(count);
  for (int i = 0; i < count; ++i) {
    const ns__channel_property& item = info->propList.__ptr[i];
    pairs.emplace_back(item.szPropName ? item.szPropName : "", item.szPropValue ? item.szPropValue : "");
  }
  // A web page's stream may reach only public addresses, whatever it asked.
  const bool fromPage = FromUnlistedPage();
  if (fromPage) pairs.emplace_back(kPropNetPublicOnly, "1");
  bool packed = PackPropertyList(pairs, block);
  if (!packed && fromPage) packed = PackPropertyList({{kPropNetPublicOnly, "1"}}, block);
  const uint8_t* data = packed ? reinterpret_cast<const uint8_t*>(block.data()) : nullptr;
  const ULONG size = packed ? static_cast<ULONG>(block.size()) : 0;

  ULONG id = 0;
  const HRESULT hr = svr->StartStream(nat.get(), cgi.get(), action.get(), stun.get(),
                                      static_cast<ULONG>(info->ulPortRange), movieUrl.get(), data, size, &id);
  if (FAILED(hr)) {
    if (fromPage) {
      // Either the source reaches this machine or its network, or the
      // start failed for a reason of its own; the engine said which to the trace.
      const std::string page = LogPrintable(connection_->reader.Origin());
      const std::string source = LogPrintable(info->strMovieURL && *info->strMovieURL ? info->strMovieURL
                                                                                   : info->strCGI ? info->strCGI : "");
      ServiceLog("A web page's stream did not start (page \"%s\", source \"%s\"): a page's streams may not reach "
                 "this machine or its network", page.c_str(), source.c_str());
    }
    response.result = kResultStartStopFailed;
    return SOAP_OK;
  }
  response.nStreamID = static_cast<int>(id);
  VARIANT_BOOL live = VARIANT_FALSE;
  svr->IsLiveStream(id, &live);
  response.bLiveStream = live != VARIANT_FALSE;
  ULONGLONG channel = 0;
  svr->GetChannelID(id, &channel);
  response.ulChannelID = channel;
  if (live != VARIANT_FALSE) {
    response.nVodFileBitrate = 0;
  } else {
    ULONG bitrate = 0;
    svr->GetVodFileBitrate(id, &bitrate);
    response.nVodFileBitrate = static_cast<int>(bitrate);
  }
  response.result = kResultOk;
  return SOAP_OK;
}

int CZentStreamService::stopStream(char* pwd, int nStreamID, struct ns__stopStreamResponse& response) {
  int status;
  IZentStreamSvr* svr = Admit(pwd, response, status);
  if (!svr) return status;
  const bool ok = SUCCEEDED(svr->StopStream(static_cast<ULONG>(nStreamID)));
  response.bStop = ok;
  response.result = ok ? kResultOk : kResultStartStopFailed;
  return SOAP_OK;
}

int CZentStreamService::getStreamURL(char* pwd, int nStreamID, struct ns__getStreamURLResponse& response) {
  int status;
  IZentStreamSvr* svr = Admit(pwd, response, status);
  if (!svr) return status;
  CComBSTR url;
  const HRESULT hr = svr->GetStreamURL(static_cast<ULONG>(nStreamID), &url);
  if (FAILED(hr) || !url.get()) {
    response.result = kResultNoUrl;
    return SOAP_OK;
  }
  Context()->CopyResponseText(Narrow(url.get()).c_str(), true, &response.szStreamUrl);
  response.result = kResultOk;
  return SOAP_OK;
}

int CZentStreamService::getStreamState(char* pwd, int nStreamID, struct ns__getStreamStateResponse& response) {
  int status;
  IZentStreamSvr* svr = Admit(pwd, response, status);
  if (!svr) return status;
  HandlerContext* context = Context();

  std::vector<ns__stream_state> states;
  VARIANT_BOOL more = VARIANT_TRUE;
  while (more != VARIANT_FALSE) {
    ULONG state = 0;
    CComBSTR description;
    const HRESULT hr = svr->GetStreamState(static_cast<ULONG>(nStreamID), &state, &description, &more);
    if (FAILED(hr)) break;
    if (state == 0) continue;
    ns__stream_state item;
    item.ulStateID = static_cast<int>(state);
    item.szStateDesc = nullptr;
    const std::string text = description.get() ? Narrow(description.get()) : std::string();
    context->CopyResponseText(text.c_str(), true, &item.szStateDesc);
    states.push_back(item);
  }
  if (!states.empty()) {
    auto* items = static_cast<ns__stream_state*>(context->AllocateResponseBuffer(states.size() * sizeof(ns__stream_state)));
    if (items) {
      std::copy(states.begin(), states.end(), items);
      response.ssl.__ptr = items;
      response.ssl.__size = static_cast<int>(states.size());
    }
  }
  response.result = kResultOk;
  return SOAP_OK;
}

int CZentStreamService::getStreamNetInfo(char* pwd, int nStreamID, struct ns__getStreamNetInfoResponse& response) {
  int status;
  IZentStreamSvr* svr = Admit(pwd, response, status);
  if (!svr) return status;
  const ULONG id = static_cast<ULONG>(nStreamID);
  ULONG connect = 0, down = 0, up = 0;
  ULONGLONG totalDown = 0, totalUp = 0;
  double netState = 0;
  if (FAILED(svr->GetNetInfo(id, &connect, &down, &up, &totalDown, &totalUp, &netState))) {
    response.result = kResultCallFailed;
    return SOAP_OK;
  }
  response.ulConnectNums = static_cast<int>(connect);
  response.ulDownSpeed = static_cast<int>(down);
  response.ulUpSpeed = static_cast<int>(up);
  response.ulTotalDown = totalDown;
  response.ulTotalUp = totalUp;
  response.dbNetState = netState;
  VARIANT_BOOL live = VARIANT_FALSE;
  svr->IsLiveStream(id, &live);
  if (live == VARIANT_FALSE) {
    ULONGLONG downloaded = 0;
    double percent = 0;
    svr->GetVodDownInfo(id, &downloaded, &percent);
    response.ulVodDownloaded = downloaded;
    response.dbVodDownPercent = percent;
  }
  response.result = kResultOk;
  return SOAP_OK;
}

int CZentStreamService::notifyStreamPlay(char* pwd, int nStreamID, int nPlayState,
                                         struct ns__notifyStreamPlayStateResponse& response) {
  int status;
  IZentStreamSvr* svr = Admit(pwd, response, status);
  if (!svr) return status;
  const HRESULT hr = svr->NotifyPlayState(static_cast<ULONG>(nStreamID), static_cast<ULONG>(nPlayState));
  // An unknown play state comes back as S_FALSE: a failure of this call.
  response.result = hr == S_OK ? kResultOk : kResultCallFailed;
  return SOAP_OK;
}

int CZentStreamService::setProperties(char* pwd, int nStreamID, const struct ArrayOfChannelProperty& list,
                                      struct ns__setPropertiesResponse& response) {
  int status;
  IZentStreamSvr* svr = Admit(pwd, response, status);
  if (!svr) return status;
  const int count = list.__ptr ? std::max(list.__size, 0) : 0;
  for (int i = 0; i < count; ++i) {
    const RequestString name(list.__ptr[i].szPropName), value(list.__ptr[i].szPropValue);
    svr->SetProperty(static_cast<ULONG>(nStreamID), name.get(), value.get());
  }
  response.result = kResultOk;
  return SOAP_OK;
}

int CZentStreamService::startVodService(char* pwd, struct ns__startVodServiceResponse& response) {
  int status;
  IZentStreamSvr* svr = Admit(pwd, response, status);
  if (!svr) return status;
  svr->StartVodService();
  response.result = kResultOk;
  return SOAP_OK;
}

int CZentStreamService::stopVodService(char* pwd, struct ns__stopVodServiceResponse& response) {
  int status;
  IZentStreamSvr* svr = Admit(pwd, response, status);
  if (!svr) return status;
  svr->StopVodService();
  response.result = kResultOk;
  return SOAP_OK;
}

int CZentStreamService::checkFileVersion(char* pwd, char* szUpdateURL, struct ns__checkFileVersionResponse& response) {
  if (!CheckPassword(pwd)) {
    response.result = kResultBadPassword;
    return SOAP_OK;
  }
  if (!szUpdateURL || !*szUpdateURL || !platform::PathIsURL(std::string_view(szUpdateURL))) {
    response.result = kResultBadArgument;
    return SOAP_OK;
  }
  IZentStreamSvr* svr = StreamObject();
  if (!svr) return SOAP_SVR_FAULT;
  const RequestString url(szUpdateURL);
  // A URL outside the update origins is refused by the stream object.
  if (svr->CheckSetupVersion(url.get()) == E_INVALIDARG) {
    response.result = kResultBadArgument;
    return SOAP_OK;
  }
  response.result = kResultOk;
  return SOAP_OK;
}

int CZentStreamService::downloadCodecs(char* pwd, struct downcodecs_info* info,
                                       struct ns__downloadCodecsResponse& response) {
  if (!CheckPassword(pwd)) {
    response.result = kResultBadPassword;
    return SOAP_OK;
  }
  if (!info || info->nStreamID <= 0 || !info->szUpdateURL || !*info->szUpdateURL ||
      !platform::PathIsURL(std::string_view(info->szUpdateURL))) {
    response.result = kResultBadArgument;
    return SOAP_OK;
  }
  IZentStreamSvr* svr = StreamObject();
  if (!svr) return SOAP_SVR_FAULT;
  const RequestString url(info->szUpdateURL);
  if (svr->DownloadCodecs(static_cast<ULONG>(info->nStreamID), url.get()) == E_INVALIDARG) {
    response.result = kResultBadArgument;
    return SOAP_OK;
  }
  response.result = kResultOk;
  return SOAP_OK;
}
