// Service description of the local SOAP web service, input of soapcpp2.
// Generated at build time into the build folder; never edited by hand.

//gsoap ns service name: ZentStream
//gsoap ns service style: rpc
//gsoap ns service encoding: encoded
//gsoap ns service namespace: urn:ZentStream
//gsoap ns service location: http://127.0.0.1:9090/
//gsoap ns schema namespace: urn:ZentStream

typedef char* xsd__string;
typedef int xsd__int;
typedef bool xsd__boolean;
typedef double xsd__double;
typedef unsigned long long xsd__unsignedLong;

/// "ns:channel-property": one channel property of a request.
struct ns__channel_property {
  xsd__string szPropName;
  xsd__string szPropValue;
};

/// SOAP-encoded array of "ns:channel-property".
struct ArrayOfChannelProperty {
  struct ns__channel_property* __ptr;
  int __size;
};

/// "ns:stream-state": one queued state of a stream.
struct ns__stream_state {
  xsd__int ulStateID;
  xsd__string szStateDesc;
};

/// SOAP-encoded array of "ns:stream-state".
struct ArrayOfStreamState {
  struct ns__stream_state* __ptr;
  int __size;
};

/// "stream-info": what startStream starts.
struct stream_info {
  xsd__string strNat;
  xsd__string strCGI;
  xsd__string strAction;
  xsd__string strStun;
  xsd__string strMovieURL;
  xsd__int ulPortRange;
  struct ArrayOfChannelProperty propList;
};

/// "downcodecs-info": what downloadCodecs fetches for which stream.
struct downcodecs_info {
  xsd__int nStreamID;
  xsd__string szUpdateURL;
};

struct ns__TestConnectResponse {
  xsd__int result;
};
int ns__TestConnect(xsd__string password, struct ns__TestConnectResponse& response);

struct ns__startStreamResponse {
  xsd__int nStreamID;
  xsd__int nVodFileBitrate;
  xsd__unsignedLong ulChannelID;
  xsd__boolean bLiveStream;
  xsd__int result;
};
int ns__startStream(xsd__string pwd, struct stream_info* pStreamInfo, struct ns__startStreamResponse& response);

struct ns__stopStreamResponse {
  xsd__boolean bStop;
  xsd__int result;
};
int ns__stopStream(xsd__string pwd, xsd__int nStreamID, struct ns__stopStreamResponse& response);

struct ns__getStreamURLResponse {
  xsd__string szStreamUrl;
  xsd__int result;
};
int ns__getStreamURL(xsd__string pwd, xsd__int nStreamID, struct ns__getStreamURLResponse& response);

struct ns__getStreamStateResponse {
  struct ArrayOfStreamState ssl;
  xsd__int result;
};
int ns__getStreamState(xsd__string pwd, xsd__int nStreamID, struct ns__getStreamStateResponse& response);

struct ns__getStreamNetInfoResponse {
  xsd__int ulConnectNums;
  xsd__int ulDownSpeed;
  xsd__int ulUpSpeed;
  xsd__unsignedLong ulVodDownloaded;
  xsd__unsignedLong ulTotalDown;
  xsd__unsignedLong ulTotalUp;
  xsd__double dbNetState;
  xsd__double dbVodDownPercent;
  xsd__int result;
};
int ns__getStreamNetInfo(xsd__string pwd, xsd__int nStreamID, struct ns__getStreamNetInfoResponse& response);

struct ns__notifyStreamPlayStateResponse {
  xsd__int result;
};
int ns__notifyStreamPlay(xsd__string pwd, xsd__int nStreamID, xsd__int nPlayState,
                         struct ns__notifyStreamPlayStateResponse& response);

struct ns__setPropertiesResponse {
  xsd__int result;
};
int ns__setProperties(xsd__string pwd, xsd__int nStreamID, struct ArrayOfChannelProperty propertylist,
                      struct ns__setPropertiesResponse& response);

struct ns__startVodServiceResponse {
  xsd__int result;
};
int ns__startVodService(xsd__string pwd, struct ns__startVodServiceResponse& response);

struct ns__stopVodServiceResponse {
  xsd__int result;
};
int ns__stopVodService(xsd__string pwd, struct ns__stopVodServiceResponse& response);

struct ns__checkFileVersionResponse {
  xsd__int result;
};
int ns__checkFileVersion(xsd__string pwd, xsd__string szUpdateURL, struct ns__checkFileVersionResponse& response);

struct ns__downloadCodecsResponse {
  xsd__int result;
};
int ns__downloadCodecs(xsd__string pwd, struct downcodecs_info* pInfo, struct ns__downloadCodecsResponse& response);
