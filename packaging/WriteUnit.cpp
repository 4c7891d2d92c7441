// Prints the service's unit for a program path, as /install writes it, so
// that the Debian package ships the very unit the program would write.
#include <cstdio>

#include "platform/ServiceManager.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: zent-write-unit DISPLAY-NAME PROGRAM\n", stderr);
    return 2;
  }
  return std::fputs(platform::UnitText(argv[1], argv[2]).c_str(), stdout) < 0 ? 1 : 0;
}
