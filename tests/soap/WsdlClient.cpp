// A client generated at build time from the service's installed WSDL (wsdl2h,
// soapcpp2), in the runtime's strict mode: every answer must be what the WSDL
// says. Calls all twelve operations against 127.0.0.1:<port> and prints one
// line per call, "<operation> <fields...>", or "<operation> fault <code>
// <text>" and stops; test_zeep.py drives it and checks the lines. After
// startStream it waits for a line on its input: the engine's states come then.
#include <cstdio>
#include <string>

#include "soapH.h"
#include "ZentStream.nsmap"

namespace {

const char* Text(const std::string* s) { return s ? s->c_str() : "(null)"; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <port> <password> <update URL>\n", argv[0]);
    return 2;
  }
  const std::string endpoint = std::string("http://127.0.0.1:") + argv[1] + "/";
  std::string pwd = argv[2];
  std::string updateUrl = argv[3];
  struct soap* soap = soap_new1(SOAP_XML_STRICT | SOAP_C_UTFSTRING);
  soap->recv_timeout = soap->send_timeout = soap->connect_timeout = 20;
  const char* at = endpoint.c_str();
  // One call: false (and the fault printed) when it failed.
  auto call = [&](const char* op, auto stub, auto& request, auto& response) {
    if (stub(soap, at, nullptr, &request, response) == SOAP_OK) return true;
    const char* text = *soap_faultstring(soap);
    std::printf("%s fault %d %s\n", op, soap->error, text ? text : "");
    return false;
  };
  // Operations that answer a result alone.
  auto simple = [&](const char* op, auto stub, auto request, auto response) {
    request.pwd = &pwd;
    if (!call(op, stub, request, response)) return false;
    std::printf("%s %d\n", op, response.result);
    return true;
  };

  _ns1__TestConnect connect;
  connect.password = &pwd;
  _ns1__TestConnectResponse connected;
  if (!call("TestConnect", soap_call___ns1__TestConnect, connect, connected)) return 1;
  std::printf("TestConnect %d\n", connected.result);

  std::string movie = "http://m/1", name = "maxuls", value = "7";
  ns1__channel_property prop;
  prop.szPropName = &name;
  prop.szPropValue = &value;
  ns1__channel_property* props[] = {&prop};
  ArrayOfchannel_property list;
  list.__ptritem = props;
  list.__size = 1;
  ns1__stream_info info;
  info.strMovieURL = &movie;
  info.ulPortRange = 0x17701388;
  info.propList = &list;
  _ns1__startStream start;
  start.pwd = &pwd;
  start.pStreamInfo = &info;
  startStreamResponse started;
  if (!call("startStream", soap_call___ns1__startStream, start, started)) return 1;
  std::printf("startStream %d %d %llu %d %d\n", started.result, started.nStreamID,
              static_cast<unsigned long long>(started.ulChannelID), started.bLiveStream, started.nVodFileBitrate);
  const int sid = started.nStreamID;
  std::fflush(stdout);
  for (int c = std::getchar(); c != EOF && c != '\n';) c = std::getchar();

  // The stream's URL, then one of a stream that does not exist: no szStreamUrl.
  for (int id : {sid, sid + 1000}) {
    _ns1__getStreamURL ask;
    ask.pwd = &pwd;
    ask.nStreamID = id;
    getStreamURLResponse url;
    if (!call("getStreamURL", soap_call___ns1__getStreamURL, ask, url)) return 1;
    std::printf("getStreamURL %d %s\n", url.result, Text(url.szStreamUrl));
  }

  _ns1__getStreamState askStates;
  askStates.pwd = &pwd;
  askStates.nStreamID = sid;
  getStreamStateResponse states;
  if (!call("getStreamState", soap_call___ns1__getStreamState, askStates, states)) return 1;
  std::printf("getStreamState %d", states.result);
  for (int i = 0; states.ssl && i < states.ssl->__size; ++i)
    std::printf(" %d:%s", states.ssl->__ptritem[i]->ulStateID, Text(states.ssl->__ptritem[i]->szStateDesc));
  std::printf("\n");

  _ns1__getStreamNetInfo askNet;
  askNet.pwd = &pwd;
  askNet.nStreamID = sid;
  getStreamNetInfoResponse net;
  if (!call("getStreamNetInfo", soap_call___ns1__getStreamNetInfo, askNet, net)) return 1;
  std::printf("getStreamNetInfo %d %d %llu\n", net.result, net.ulConnectNums,
              static_cast<unsigned long long>(net.ulTotalDown));

  _ns1__notifyStreamPlay play;
  play.nStreamID = sid;
  play.nPlayState = 2;
  _ns1__setProperties set;
  set.nStreamID = sid;
  set.propertylist = &list;
  _ns1__checkFileVersion check;
  check.szUpdateURL = &updateUrl;
  ns1__downcodecs_info codecs;
  codecs.nStreamID = sid;
  codecs.szUpdateURL = &updateUrl;
  _ns1__downloadCodecs download;
  download.pInfo = &codecs;
  if (!simple("notifyStreamPlay", soap_call___ns1__notifyStreamPlay, play, notifyStreamPlayStateResponse()) ||
      !simple("setProperties", soap_call___ns1__setProperties, set, setPropertiesResponse()) ||
      !simple("startVodService", soap_call___ns1__startVodService, _ns1__startVodService(), startVodServiceResponse()) ||
      !simple("stopVodService", soap_call___ns1__stopVodService, _ns1__stopVodService(), stopVodServiceResponse()) ||
      !simple("checkFileVersion", soap_call___ns1__checkFileVersion, check, checkFileVersionResponse()) ||
      !simple("downloadCodecs", soap_call___ns1__downloadCodecs, download, downloadCodecsResponse()))
    return 1;

  _ns1__stopStream stop;
  stop.pwd = &pwd;
  stop.nStreamID = sid;
  stopStreamResponse stopped;
  if (!call("stopStream", soap_call___ns1__stopStream, stop, stopped)) return 1;
  std::printf("stopStream %d %d\n", stopped.result, stopped.bStop);

  soap_destroy(soap);
  soap_end(soap);
  soap_free(soap);
  return 0;
}
