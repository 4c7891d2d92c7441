// A client generated at build time from the service's installed WSDL (wsdl2h,
// soapcpp2), in the runtime's strict mode: every answer must match what the
// WSDL says. Calls all twelve operations once against 127.0.0.1:<port> and
// prints one line per call, "<operation> <fields...>", or "<operation> fault
// <code>" and stops; test_zeep.py drives it and checks the lines.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "soapH.h"
#include "ZentStream.nsmap"

namespace {

const char* Text(const char* s) { return s ? s : "(null)"; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <port> <password> <update URL>\n", argv[0]);
    return 2;
  }
  const std::string endpoint = std::string("http://127.0.0.1:") + argv[1] + "/";
  char* pwd = argv[2];
  char* updateUrl = argv[3];
  struct soap* soap = soap_new1(SOAP_XML_STRICT | SOAP_C_UTFSTRING);
  soap->recv_timeout = soap->send_timeout = soap->connect_timeout = 20;
  const char* at = endpoint.c_str();
  auto failed = [&](const char* op) {
    if (soap->error == SOAP_OK) return false;
    std::printf("%s fault %d %s\n", op, soap->error, Text(*soap_faultstring(soap)));
    return true;
  };

  int result = 0;
  if (soap_call_ns1__TestConnect(soap, at, nullptr, pwd, result), failed("TestConnect")) return 1;
  std::printf("TestConnect %d\n", result);

  // One empty text shared by several fields goes out as a multi-reference.
  char empty[] = "";
  char movie[] = "http://m/1";
  char name[] = "maxuls";
  char value[] = "7";
  ns1__channel_property prop;
  prop.szPropName = name;
  prop.szPropValue = value;
  ns1__channel_property* props[] = {&prop};
  ArrayOfchannel_property list;
  list.__ptritem = props;
  list.__size = 1;
  ns1__stream_info info;
  info.strNat = info.strCGI = info.strAction = info.strStun = empty;
  info.strMovieURL = movie;
  info.ulPortRange = 0x17701388;
  info.propList = &list;
  ns1__startStreamResponse started;
  if (soap_call_ns1__startStream(soap, at, nullptr, pwd, &info, started), failed("startStream")) return 1;
  std::printf("startStream %d %d %llu %d %d\n", started.result, started.nStreamID,
              static_cast<unsigned long long>(started.ulChannelID), started.bLiveStream, started.nVodFileBitrate);
  const int sid = started.nStreamID;

  ns1__getStreamURLResponse url;
  if (soap_call_ns1__getStreamURL(soap, at, nullptr, pwd, sid, url), failed("getStreamURL")) return 1;
  std::printf("getStreamURL %d %s\n", url.result, Text(url.szStreamUrl));
  ns1__getStreamURLResponse noUrl;
  if (soap_call_ns1__getStreamURL(soap, at, nullptr, pwd, sid + 1000, noUrl), failed("getStreamURL")) return 1;
  std::printf("getStreamURL %d %s\n", noUrl.result, Text(noUrl.szStreamUrl));

  ns1__getStreamStateResponse states;
  if (soap_call_ns1__getStreamState(soap, at, nullptr, pwd, sid, states), failed("getStreamState")) return 1;
  std::printf("getStreamState %d", states.result);
  for (int i = 0; states.ssl && i < states.ssl->__size; ++i)
    std::printf(" %d:%s", states.ssl->__ptritem[i]->ulStateID, Text(states.ssl->__ptritem[i]->szStateDesc));
  std::printf("\n");

  ns1__getStreamNetInfoResponse net;
  if (soap_call_ns1__getStreamNetInfo(soap, at, nullptr, pwd, sid, net), failed("getStreamNetInfo")) return 1;
  std::printf("getStreamNetInfo %d %d %llu\n", net.result, net.ulConnectNums,
              static_cast<unsigned long long>(net.ulTotalDown));

  if (soap_call_ns1__notifyStreamPlay(soap, at, nullptr, pwd, sid, 2, result), failed("notifyStreamPlay")) return 1;
  std::printf("notifyStreamPlay %d\n", result);
  if (soap_call_ns1__setProperties(soap, at, nullptr, pwd, sid, &list, result), failed("setProperties")) return 1;
  std::printf("setProperties %d\n", result);
  if (soap_call_ns1__startVodService(soap, at, nullptr, pwd, result), failed("startVodService")) return 1;
  std::printf("startVodService %d\n", result);
  if (soap_call_ns1__stopVodService(soap, at, nullptr, pwd, result), failed("stopVodService")) return 1;
  std::printf("stopVodService %d\n", result);
  if (soap_call_ns1__checkFileVersion(soap, at, nullptr, pwd, updateUrl, result), failed("checkFileVersion")) return 1;
  std::printf("checkFileVersion %d\n", result);
  ns1__downcodecs_info codecs;
  codecs.nStreamID = sid;
  codecs.szUpdateURL = updateUrl;
  if (soap_call_ns1__downloadCodecs(soap, at, nullptr, pwd, &codecs, result), failed("downloadCodecs")) return 1;
  std::printf("downloadCodecs %d\n", result);

  ns1__stopStreamResponse stopped;
  if (soap_call_ns1__stopStream(soap, at, nullptr, pwd, sid, stopped), failed("stopStream")) return 1;
  std::printf("stopStream %d %d\n", stopped.result, stopped.bStop);

  soap_destroy(soap);
  soap_end(soap);
  soap_free(soap);
  return 0;
}
