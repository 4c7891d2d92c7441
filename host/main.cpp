// Process entry. The service host (run modes, SOAP server, object door) is
// not built yet; for now the executable checks that its engine plug-in loads.
#include <clocale>
#include <cstdio>

#include "host/TraceLog.h"
#include "platform/Com.h"
#include "stream/ZentStreamSvr.h"

int main() {
  std::setlocale(LC_ALL, "");
  InstallTraceSinkFromEnvironment();
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

  CZentStreamSvr* svr = CZentStreamSvr::Create();
  VARIANT_BOOL canWork = VARIANT_FALSE;
  if (svr) {
    svr->CanWork(&canWork);
    svr->Release();
  }
  std::printf(
      "zentstream: the service host is not built yet; nothing to serve.\n"
      "zentstream: engine plug-in p2pcore.so beside the executable: %s\n",
      canWork ? "loaded" : "not found");

  CoUninitialize();
  return 0;
}
