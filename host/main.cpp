// Process entry of the service executable.
#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/HostMain.h"
#include "platform/CodePage.h"
#include "platform/System.h"
#include "platform/TraceLog.h"

namespace {

const char kHelp[] =
    "Usage: zentstream [/install | /uninstall]\n"
    "\n"
    "Serves local players: the SOAP service on 127.0.0.1 (its port published in\n"
    "the runtime folder) and the object door, with the engine p2pcore.so beside\n"
    "the program. Started by systemd it runs as the service; by hand, standalone\n"
    "in the foreground, unless the service is installed and you are root.\n"
    "\n"
    "  /install    write the systemd unit and enable it (as root)\n"
    "  /uninstall  stop, disable and remove the unit written by /install\n"
    "  -h, --help  show this text\n"
    "  --version   show the version\n"
    "\n"
    "Any other argument is ignored. Exit status: 0, or 1 when /install or\n"
    "/uninstall could not do its work (the reason goes to standard error).\n"
    "See zentstream(8).\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) {
    const bool help = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
    if (help || std::strcmp(argv[1], "--version") == 0) {
      std::fputs(help ? kHelp : "zentstream " ZENT_VERSION "\n", stdout);
      return platform::CloseStandardOutput("zentstream") ? 0 : 1;
    }
  }
  platform::LimitHeapArenas();
  std::setlocale(LC_ALL, "");
  InstallTraceSinkFromEnvironment();
  // The command line as one text after the program name, as the entry
  // point compares it.
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line.push_back(' ');
    line += argv[i];
  }
  return EntryPoint(platform::AnsiToWide(line));
}
