// The program's SOAP service: the twelve handlers over the stream object,
// and a serve step that also answers Flash cross-domain policy requests.
#pragma once

#include <memory>
#include <string>

#include "stream/ZentStreamLib.h"
#include "soap/PasswordLimiter.h"
#include "soapZentStreamService.h"

struct SoapConnection;
class HandlerContext;

/// One object is one gSOAP context: the server host makes one listening
/// object and one copy per worker; each copy is used by its worker only.
/// The handlers reach the stream object through the HandlerContext stored in
/// the context's user-data field.
class CZentStreamService : public ZentStreamService {
 public:
  CZentStreamService(soap_mode imode, soap_mode omode);
  CZentStreamService(const CZentStreamService& other);
  ~CZentStreamService() override;

  ZentStreamService* copy() override;

  enum class ServeResult {
    kDone,  // the connection is closed (or the limiter has it)
    kKeep,  // kept alive, waiting for its next request
  };
  /// Serves the request the connection holds and every whole one after it,
  /// without waiting for the network: until keep-alive ends (max_keep_alive
  /// requests, a policy answer to a GET, a fault, a request for a host name
  /// other than the loopback's) or the next request is not whole yet.
  ServeResult Serve(SoapConnection& connection);
  /// The most a request may take on the wire, however it is framed:
  /// requests are a few hundred bytes, and a property list of many large
  /// values still fits well within this.
  static constexpr size_t kMaxRequestBytes = 16u << 20;

  int TestConnect(char* password, struct ns__TestConnectResponse& response) override;
  int startStream(char* pwd, struct stream_info* pStreamInfo, struct ns__startStreamResponse& response) override;
  int stopStream(char* pwd, int nStreamID, struct ns__stopStreamResponse& response) override;
  int getStreamURL(char* pwd, int nStreamID, struct ns__getStreamURLResponse& response) override;
  int getStreamState(char* pwd, int nStreamID, struct ns__getStreamStateResponse& response) override;
  int getStreamNetInfo(char* pwd, int nStreamID, struct ns__getStreamNetInfoResponse& response) override;
  int notifyStreamPlay(char* pwd, int nStreamID, int nPlayState,
                       struct ns__notifyStreamPlayStateResponse& response) override;
  int setProperties(char* pwd, int nStreamID, const struct ArrayOfChannelProperty& propertylist,
                    struct ns__setPropertiesResponse& response) override;
  int startVodService(char* pwd, struct ns__startVodServiceResponse& response) override;
  int stopVodService(char* pwd, struct ns__stopVodServiceResponse& response) override;
  int checkFileVersion(char* pwd, char* szUpdateURL, struct ns__checkFileVersionResponse& response) override;
  int downloadCodecs(char* pwd, struct downcodecs_info* pInfo, struct ns__downloadCodecsResponse& response) override;

  /// The policy answer as sent, for the given time (tests compare bytes).
  static std::string PolicyResponse(int64_t unixSeconds);

 private:
  HandlerContext* Context() const;
  // A password not known right gets its answer's ticket from the limiter
  // before it is hashed; a wrong one keeps that ticket for its answer.
  bool CheckPassword(const char* text);
  bool FromUnlistedPage() const;
  // The stream object, or null (no object in this worker's context).
  IZentStreamSvr* StreamObject();
  // The checks most handlers make first: the stream object when the request
  // goes on; else null, with `status` SOAP_OK after a wrong password (result
  // -1 set) or the server fault when there is no stream object.
  template <class Response>
  IZentStreamSvr* Admit(const char* pwd, Response& response, int& status);
  void SendRaw(const std::string& bytes);
  static int ParseHeader(struct soap* soap, const char* key, const char* value);
  static int PostHeader(struct soap* soap, const char* key, const char* value);
  bool HostIsLoopback() const;

  // The checks made before the runtime sees a byte of the request; false
  // when it was refused (answered and the connection ended here).
  bool CheckRequest();
  // One request; true when the connection is kept for the next.
  bool ServeRequest(SoapConnection& connection);
  bool Refuse(int status, const char* reason);
  // The runtime's receive: the bytes of the connection's current request.
  static size_t ReceiveRequest(struct soap* soap, char* buffer, size_t length);
  // The runtime's send and close: an answer the limiter holds is kept here,
  // and its connection stays open for the limiter.
  static int SendOrHold(struct soap* soap, const char* data, size_t length);
  static int CloseOrHold(struct soap* soap);
  // After an answer: a held one goes to the limiter with its socket, which
  // leaves this context; true when that happened.
  bool HandOverHeld();

  int (*defaultParseHeader_)(struct soap*, const char*, const char*) = nullptr;
  size_t (*defaultRecv_)(struct soap*, char*, size_t) = nullptr;
  int (*defaultSend_)(struct soap*, const char*, size_t) = nullptr;
  int (*defaultClose_)(struct soap*) = nullptr;
  int (*defaultPostHeader_)(struct soap*, const char*, const char*) = nullptr;
  const char* defaultCorsAllow_ = nullptr;  // the runtime's "*"
  CPasswordLimiter::Ticket ticket_;  // of the current request's wrong password
  std::string held_;                 // its answer, while held
  std::string host_;  // Host header of the current request
  std::string corsOrigin_;  // its listed Origin, named in the answer
  SoapConnection* connection_ = nullptr;  // while Serve runs
  size_t delivered_ = 0;                  // bytes of its request given to the runtime
  bool hasHost_ = false;
};
