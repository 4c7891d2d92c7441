// Service description of the local SOAP web service, input of soapcpp2.
// Generated at build time into the build folder; never edited by hand.

//gsoap ns service name: ZentStream
//gsoap ns service style: rpc
//gsoap ns service encoding: encoded
//gsoap ns service namespace: urn:ZentStream
//gsoap ns service location: http://127.0.0.1:9090/
//gsoap ns schema namespace: urn:ZentStream
//gsoap ns service documentation: The local stream service of 127.0.0.1, in SOAP 1.1 (port ZentStream) \
and SOAP 1.2 (port ZentStream12); the service's port is the one its port block publishes. \
Every answer but TestConnect's carries a "result": 0 success; -1 the password does not match (the \
other fields keep their defaults); -2 the stream object failed the query or notification \
(getStreamNetInfo, notifyStreamPlay); -3 a required argument is missing or invalid (startStream, \
checkFileVersion, downloadCodecs); -15 the stream did not start or stop (startStream, stopStream); \
-17 there is no URL for the stream (getStreamURL). TestConnect answers 1 or 0, and a wrong password \
on TestConnect answers a SOAP fault (Client in SOAP 1.1, Sender in SOAP 1.2), not a result. A \
service without its stream object answers every operation but TestConnect with a Server fault.
//gsoap ns service method-documentation: TestConnect Checks the password. result 1: the service \
can work (an engine is loaded); 0: it cannot. A wrong password answers a SOAP fault.
//gsoap ns service method-documentation: startStream Starts a stream. result 0 with nStreamID, \
bLiveStream, ulChannelID and nVodFileBitrate (0 for a live stream); -3 without pStreamInfo (checked \
before the password); -1 wrong password; -15 the stream did not start.
//gsoap ns service method-documentation: stopStream Stops a stream. result 0 and bStop true (an \
unknown stream id too); -15 and bStop false when the stop failed; -1 wrong password.
//gsoap ns service method-documentation: getStreamURL The stream's play URL. result 0 with \
szStreamUrl; -17 and no szStreamUrl when there is none (an unknown stream id, or a stream that has \
no URL yet); -1 wrong password.
//gsoap ns service method-documentation: getStreamState The stream's queued states, oldest first, \
each once (ssl is empty when none is queued or the stream id is unknown). result 0; -1 wrong \
password.
//gsoap ns service method-documentation: getStreamNetInfo The stream's figures (all 0 for an \
unknown stream id; ulVodDownloaded and dbVodDownPercent 0 for a live stream). result 0; -2 the \
query failed; -1 wrong password.
//gsoap ns service method-documentation: notifyStreamPlay The player's state: nPlayState 1 playing, \
2 buffering, 3 paused. result 0; -2 any other nPlayState; -1 wrong password.
//gsoap ns service method-documentation: setProperties Hands channel properties to the stream's \
engine. result 0; -1 wrong password.
//gsoap ns service method-documentation: startVodService Starts the engine's VOD service. result 0; \
-1 wrong password.
//gsoap ns service method-documentation: stopVodService Stops the engine's VOD service. result 0; \
-1 wrong password.
//gsoap ns service method-documentation: checkFileVersion Starts an update check of szUpdateURL; \
it runs after the answer. result 0; -1 wrong password (checked first); -3 szUpdateURL missing, empty, \
not a URL, or outside the update origins of the settings.
//gsoap ns service method-documentation: downloadCodecs Starts a codec download from pInfo's \
szUpdateURL for the stream pInfo.nStreamID, whose states then report it (20 done, 21 failed). \
result 0; -1 wrong password (checked first); -3 pInfo missing, nStreamID 0 or less, or szUpdateURL \
missing, empty, not a URL, or outside the update origins.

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
