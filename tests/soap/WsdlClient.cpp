// A client generated at build time from the service's installed WSDL (wsdl2h,
// soapcpp2), in the runtime's strict mode: every answer must be what the WSDL
// says. Makes the calls of test_wsdl_clients.py against 127.0.0.1:<port> in
// SOAP 1.1 or 1.2 and prints its JSON line for each; after startStream it
// waits for a line on its input (the engine's states come then). A call that
// fails but the last one (a wrong password on TestConnect, a fault) ends it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "soapH.h"
#include "ZentStream.nsmap"

namespace {

// A JSON string (the texts here hold no character that needs more than this).
std::string Json(const std::string* s) {
  if (!s) return "null";
  std::string out = "\"";
  for (char c : *s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

const char* Bool(bool b) { return b ? "true" : "false"; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <port> <password> <update origin> <SOAP version 1|2>\n", argv[0]);
    return 2;
  }
  const std::string endpoint = std::string("http://127.0.0.1:") + argv[1] + "/";
  std::string pwd = argv[2];
  const std::string origin = argv[3];
  struct soap* soap = soap_new1(SOAP_XML_STRICT | SOAP_C_UTFSTRING);
  soap->recv_timeout = soap->send_timeout = soap->connect_timeout = 20;
  // The WSDL's SOAP 1.2 binding puts SOAP 1.2 first in the namespace table,
  // which every call sets anew: SOAP 1.1 takes a table of its own.
  std::vector<Namespace> table;
  for (const Namespace* n = namespaces; n->id; ++n) table.push_back(*n);
  table.push_back({});
  for (Namespace& n : table) {
    if (std::atoi(argv[4]) == 2 || !n.id) continue;
    if (std::strcmp(n.id, "SOAP-ENV") == 0) n.ns = "http://schemas.xmlsoap.org/soap/envelope/";
    if (std::strcmp(n.id, "SOAP-ENC") == 0) n.ns = "http://schemas.xmlsoap.org/soap/encoding/";
  }
  soap_set_namespaces(soap, table.data());
  const char* at = endpoint.c_str();
  // One call: false (and the fault printed) when it failed.
  auto call = [&](const char* op, auto stub, auto& request, auto& response) {
    if (stub(soap, at, nullptr, &request, response) == SOAP_OK) return true;
    const char* text = *soap_faultstring(soap);
    std::printf("{\"op\": \"%s\", \"fault\": \"%s\"}\n", op, text ? text : "");
    return false;
  };
  // Operations that answer a result alone.
  auto simple = [&](const char* op, auto stub, auto request, auto response) {
    request.pwd = &pwd;
    if (!call(op, stub, request, response)) return false;
    std::printf("{\"op\": \"%s\", \"result\": %d}\n", op, response.result);
    return true;
  };

  _ns1__TestConnect connect;
  connect.password = &pwd;
  _ns1__TestConnectResponse connected;
  if (!call("TestConnect", soap_call___ns1__TestConnect, connect, connected)) return 1;
  std::printf("{\"op\": \"TestConnect\", \"result\": %d}\n", connected.result);

  std::string movie = "http://media/\u00e9t\u00e9", name = "channeid", value = "7";
  ns1__channel_property prop;
  prop.szPropName = &name;
  prop.szPropValue = &value;
  ns1__ArrayOfchannel_property list;
  list.item.push_back(&prop);
  ns1__stream_info info;
  info.strMovieURL = &movie;
  info.ulPortRange = 0x17701388;
  info.propList = &list;
  _ns1__startStream start;
  start.pwd = &pwd;
  start.pStreamInfo = &info;
  startStreamResponse started;
  if (!call("startStream", soap_call___ns1__startStream, start, started)) return 1;
  std::printf("{\"op\": \"startStream\", \"result\": %d, \"nStreamID\": %d, \"nVodFileBitrate\": %d, "
              "\"ulChannelID\": %llu, \"bLiveStream\": %s}\n",
              started.result, started.nStreamID, started.nVodFileBitrate,
              static_cast<unsigned long long>(started.ulChannelID), Bool(started.bLiveStream));
  const int sid = started.nStreamID;
  std::fflush(stdout);
  for (int c = std::getchar(); c != EOF && c != '\n';) c = std::getchar();

  std::string wrong = pwd + "x";
  const std::pair<std::string*, int> asks[] = {{&pwd, sid}, {&pwd, sid + 1000}, {&wrong, sid}};
  for (const auto& [password, id] : asks) {
    _ns1__getStreamURL ask;
    ask.pwd = password;
    ask.nStreamID = id;
    getStreamURLResponse url;
    if (!call("getStreamURL", soap_call___ns1__getStreamURL, ask, url)) return 1;
    std::printf("{\"op\": \"getStreamURL\", \"result\": %d, \"szStreamUrl\": %s}\n", url.result,
                Json(url.szStreamUrl).c_str());
  }

  _ns1__getStreamState askStates;
  askStates.pwd = &pwd;
  askStates.nStreamID = sid;
  getStreamStateResponse states;
  if (!call("getStreamState", soap_call___ns1__getStreamState, askStates, states)) return 1;
  std::string items;
  for (const ns1__stream_state* state : states.ssl ? states.ssl->item : std::vector<ns1__stream_state*>())
    items += (items.empty() ? "[" : ", [") + std::to_string(state->ulStateID) + ", " + Json(state->szStateDesc) + "]";
  std::printf("{\"op\": \"getStreamState\", \"result\": %d, \"ssl\": [%s]}\n", states.result, items.c_str());

  _ns1__getStreamNetInfo askNet;
  askNet.pwd = &pwd;
  askNet.nStreamID = sid;
  getStreamNetInfoResponse net;
  if (!call("getStreamNetInfo", soap_call___ns1__getStreamNetInfo, askNet, net)) return 1;
  std::printf("{\"op\": \"getStreamNetInfo\", \"result\": %d, \"ulConnectNums\": %d, \"ulTotalDown\": %llu, "
              "\"dbVodDownPercent\": %g}\n",
              net.result, net.ulConnectNums, static_cast<unsigned long long>(net.ulTotalDown), net.dbVodDownPercent);

  std::string maxuls = "maxuls", three = "3", setupUrl = origin + "setup", codecsUrl = origin + "codecs";
  ns1__channel_property setProp;
  setProp.szPropName = &maxuls;
  setProp.szPropValue = &three;
  ns1__ArrayOfchannel_property setList;
  setList.item.push_back(&setProp);
  _ns1__notifyStreamPlay play;
  play.nStreamID = sid;
  play.nPlayState = 2;
  _ns1__setProperties set;
  set.nStreamID = sid;
  set.propertylist = &setList;
  _ns1__checkFileVersion check;
  check.szUpdateURL = &setupUrl;
  ns1__downcodecs_info codecs;
  codecs.nStreamID = sid;
  codecs.szUpdateURL = &codecsUrl;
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
  std::printf("{\"op\": \"stopStream\", \"result\": %d, \"bStop\": %s}\n", stopped.result, Bool(stopped.bStop));

  connect.password = &wrong;
  if (call("TestConnect", soap_call___ns1__TestConnect, connect, connected)) return 1;
  std::printf("{\"op\": \"sent\", \"envelope\": \"%s\"}\n", soap->version == 2 ? "http://www.w3.org/2003/05/soap-envelope"
                                                                             : "http://schemas.xmlsoap.org/soap/envelope/");

  soap_destroy(soap);
  soap_end(soap);
  soap_free(soap);
  return 0;
}
