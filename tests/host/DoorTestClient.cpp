// A player in a process of its own, for the door tests: holds one proxy of
// the stream object behind the socket named on the command line and takes
// one command per line on standard input, answering each with one line
// that starts with the call's HRESULT in hex:
//   connect          create the proxy                    -> hr
//   start            StartStream with fixed values       -> hr id
//   net ID           GetNetInfo                          -> hr peers down up totaldown totalup netstate
//   url ID           GetStreamURL, UTF-16 units in hex   -> hr units|null
//   live ID / channel ID / vod ID / canwork               -> hr value...
//   release          releases the proxy                  -> released
// At the end of input the proxy is released and the process ends.
#include <clocale>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "host/ZentStreamMarshal.h"
#include "platform/Door.h"
#include "stream/ZentStreamLib.h"
#include "stream/BlockBuffer.h"
#include "stream/Pack.h"

namespace {

void Reply(HRESULT hr, const std::string& rest = std::string()) {
  std::printf("%08X%s%s\n", static_cast<unsigned>(hr), rest.empty() ? "" : " ", rest.c_str());
  std::fflush(stdout);
}

std::string Units(BSTR text) {
  if (!text) return "null";
  std::string out;
  char unit[8];
  for (uint32_t i = 0; i < SysStringLen(text); ++i) {
    std::snprintf(unit, sizeof unit, "%s%04x", i ? "." : "", static_cast<unsigned>(text[i]));
    out += unit;
  }
  return out.empty() ? "empty" : out;
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  if (argc != 2) return 1;
  RegisterZentStreamMarshal();
  IZentStreamSvr* svr = nullptr;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    ULONG id = 0;
    in >> command >> id;
    if (command == "connect") {
      Reply(ConnectDoorAt(argv[1], CLSID_ZentStreamSvr, IID_IZentStreamSvr, reinterpret_cast<void**>(&svr)));
    } else if (!svr) {
      Reply(E_POINTER);
    } else if (command == "start") {
      CComBSTR nat(u"n\u00e4t"), cgi(u"c"), action(u""), movie(u"http://m/\u00e9t\u00e9");
      BlockBuffer props;
      PackPropertyList({{"channeid", "42"}}, props);
      ULONG streamId = 0;
      const HRESULT hr = svr->StartStream(nat.get(), cgi.get(), action.get(), nullptr, 0x17701388, movie.get(),
                                          props.data(), static_cast<ULONG>(props.size()), &streamId);
      Reply(hr, std::to_string(streamId));
    } else if (command == "net") {
      ULONG peers = 0, down = 0, up = 0;
      ULONGLONG totalDown = 0, totalUp = 0;
      double state = 0;
      const HRESULT hr = svr->GetNetInfo(id, &peers, &down, &up, &totalDown, &totalUp, &state);
      char text[256];
      std::snprintf(text, sizeof text, "%u %u %u %llu %llu %.17g", peers, down, up,
                    static_cast<unsigned long long>(totalDown), static_cast<unsigned long long>(totalUp), state);
      Reply(hr, text);
    } else if (command == "url") {
      BSTR url = nullptr;
      const HRESULT hr = svr->GetStreamURL(id, &url);
      Reply(hr, Units(url));
      SysFreeString(url);
    } else if (command == "live") {
      VARIANT_BOOL live = 7;
      const HRESULT hr = svr->IsLiveStream(id, &live);
      Reply(hr, std::to_string(live));
    } else if (command == "channel") {
      ULONGLONG channel = 7;
      const HRESULT hr = svr->GetChannelID(id, &channel);
      Reply(hr, std::to_string(channel));
    } else if (command == "vod") {
      ULONGLONG downloaded = 7;
      double percent = 7;
      const HRESULT hr = svr->GetVodDownInfo(id, &downloaded, &percent);
      char text[64];
      std::snprintf(text, sizeof text, "%llu %.17g", static_cast<unsigned long long>(downloaded), percent);
      Reply(hr, text);
    } else if (command == "canwork") {
      VARIANT_BOOL works = 7;
      const HRESULT hr = svr->CanWork(&works);
      Reply(hr, std::to_string(works));
    } else if (command == "release") {
      svr->Release();
      svr = nullptr;
      std::printf("released\n");
      std::fflush(stdout);
    } else {
      Reply(E_INVALIDARG);
    }
  }
  if (svr) svr->Release();
  return 0;
}
