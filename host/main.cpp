// Process entry of the service executable.
#include <clocale>
#include <string>

#include "host/HostMain.h"
#include "host/TraceLog.h"
#include "platform/CodePage.h"

int main(int argc, char** argv) {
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
