// Writes the signed-package fixtures for the tests that run the service as a
// whole: a package signed for the signer name printed on standard output,
// and the trust store that verifies it.
#include <cstdio>
#include <fstream>

#include "tests/update/SignerFixtures.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: write_signed_package PACKAGE TRUST-STORE\n", stderr);
    return 2;
  }
  WriteFile(argv[1], Good());
  std::ifstream in(TheWorld().bundle, std::ios::binary);
  std::ofstream out(argv[2], std::ios::binary);
  out << in.rdbuf();
  std::remove(TheWorld().bundle.c_str());
  std::printf("%s\n", kSigner);
  return out.good() ? 0 : 1;
}
