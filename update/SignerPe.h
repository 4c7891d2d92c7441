// Where a PE image keeps its checksum, its certificate directory and its
// signature, read from the bytes of the whole file. Free functions; any
// thread.
#pragma once

#include <cstddef>

#include "update/SignerDer.h"

namespace signerpe {

struct PeLayout {
  std::size_t checksumOff = 0;
  std::size_t certDirOff = 0;
  std::size_t certOff = 0;
  std::size_t certSize = 0;
  signerder::Span pkcs7;
};

// False for anything but a PE image with one PKCS#7 certificate entry
// inside the file.
bool ParsePe(const unsigned char* d, std::size_t n, PeLayout& out);

}  // namespace signerpe
