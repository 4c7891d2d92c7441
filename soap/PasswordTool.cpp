// zentstream-passwd: prints the settings line that stores an access password,
// so that installers and administrators never write the password itself into
// the INI file.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "platform/System.h"
#include "soap/AccessPassword.h"

namespace {

constexpr char kUsage[] =
    "Usage: zentstream-passwd < FILE\n"
    "Reads the SOAP access password from the first line of standard input and\n"
    "prints the line to put into section [service] of zentocx.ini:\n"
    "  password=$y$<cost>$<salt>$<hash>\n"
    "(yescrypt, the system's own password hashing). The line end is not part of\n"
    "the password, which takes at most 511 bytes. To type it unseen:\n"
    "  read -rs p && printf '%s\\n' \"$p\" | zentstream-passwd\n";

}  // namespace

// Exits with 0 when the output was written, 1 when the password or the output failed, and 2 for
// wrong arguments. The setting goes to standard output and errors go to standard error, so
// redirected output holds no messages.
int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return platform::CloseStandardOutput("zentstream-passwd") ? 0 : 1;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::fputs("zentstream-passwd " ZENT_VERSION "\n", stdout);
    return platform::CloseStandardOutput("zentstream-passwd") ? 0 : 1;
  }
  if (argc > 1) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  std::string password;
  // getline removes the newline; at end of input it leaves the string empty, which is reported
  // below.
  std::getline(std::cin, password);
  // Drops the one carriage return of a CRLF line end, so "secret\r\n" gives "secret". Blanks stay
  // part of the password.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) {
    std::fputs("zentstream-passwd: no password on standard input; an empty password needs no setting\n", stderr);
    return 1;
  }

  // MakePasswordSetting refuses these too, but with the same empty result as a failed hash;
  // testing here lets the message name the real cause.
  if (password.size() > kMaxPasswordBytes || password.find('\0') != std::string::npos) {
    std::fputs("zentstream-passwd: a password takes at most 511 bytes and no zero byte\n", stderr);
    return 1;
  }
  const std::string setting = MakePasswordSetting(password);
  if (setting.empty()) {
    std::fputs("zentstream-passwd: the password could not be hashed (no random salt could be had)\n", stderr);
    return 1;
  }
  std::printf("password=%s\n", setting.c_str());
  return platform::CloseStandardOutput("zentstream-passwd") ? 0 : 1;
}
