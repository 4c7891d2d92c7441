// The program's SOAP service: the twelve handlers over the stream object,
// and a serve step that also answers Flash cross-domain policy requests.
#pragma once

#include <string>

#include "resources/ZentStreamLib.h"
#include "soapZentStreamService.h"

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

  // Serves the connection in `socket` until keep-alive ends: up to
  // max_keep_alive requests, a policy answer to a GET, a fault, or a request
  // for a host name other than the loopback's.
  int serve() override;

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
  bool CheckPassword(const char* text) const;
  // The stream object, or null (no object in this worker's context).
  IZentStreamSvr* StreamObject();
  // The checks most handlers make first: the stream object when the request
  // goes on; else null, with `status` SOAP_OK after a wrong password (result
  // -1 set) or the server fault when there is no stream object.
  template <class Response>
  IZentStreamSvr* Admit(const char* pwd, Response& response, int& status);
  void SendRaw(const std::string& bytes);
  static int ParseHeader(struct soap* soap, const char* key, const char* value);
  bool HostIsLoopback() const;

  int (*defaultParseHeader_)(struct soap*, const char*, const char*) = nullptr;
  std::string host_;  // Host header of the current request
  bool hasHost_ = false;
};
