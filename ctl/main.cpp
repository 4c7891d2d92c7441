// zentstream-ctl: drives the streams of a running service from a shell,
// through the object door (the default) or the local SOAP service.
#include <clocale>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ctl/Commands.h"
#include "ctl/DoorBackend.h"
#include "ctl/SoapBackend.h"
#include "platform/System.h"

namespace {

using namespace ctl;

int Main(int argc, char** argv) {
  bool soap = false;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return kExitOk;
    }
    if (arg == "--version") {
      std::fputs("zentstream-ctl " ZENT_VERSION "\n", stdout);
      return kExitOk;
    }
    if (arg == "--soap" && rest.empty()) {
      soap = true;
      continue;
    }
    if (arg == "--" && !rest.empty()) {  // what follows is a player's, however it reads
      rest.insert(rest.end(), argv + i, argv + argc);
      break;
    }
    rest.push_back(arg);
  }
  if (rest.empty()) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  const std::string command = rest.front();
  rest.erase(rest.begin());

  std::unique_ptr<Backend> backend;
  if (soap)
    backend = MakeSoapBackend();
  else
    backend = MakeDoorBackend();
  const Status status = Run(*backend, command, rest);
  if (!status.message.empty()) std::fprintf(stderr, "zentstream-ctl: %s\n", status.message.c_str());
  if (status.code == kExitUsage && !status.player) std::fputs("Try 'zentstream-ctl --help'.\n", stderr);
  return status.code;
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  const int code = Main(argc, argv);
  // What was printed must have arrived, or the run did not succeed.
  if (!platform::CloseStandardOutput("zentstream-ctl") && code == kExitOk) return kExitOutputFailed;
  return code;
}
