/*
 * Checks a PE header step by step, from the DOS header through the optional header to the
 * certificate table, and records file offsets and the signature blob. Each offset is tested
 * against the file size before bytes are read through it. The blob points into the caller's
 * buffer.
 */
#include "update/SignerPe.h"

#include <cstdint>
#include <cstring>

namespace signerpe {
namespace {

std::uint16_t Rd16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t Rd32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

bool ParsePe(const unsigned char* d, std::size_t n, PeLayout& out) {
  if (n < 0x40 || d[0] != 'M' || d[1] != 'Z') return false;
  const std::size_t peOff = Rd32(d + 0x3c);
  // 24 bytes cover the PE mark and the COFF header, so opt below is at most n and n - opt cannot
  // wrap.
  if (peOff > n || n - peOff < 24) return false;
  if (std::memcmp(d + peOff, "PE\0\0", 4) != 0) return false;
  const std::size_t coff = peOff + 4;
  const std::size_t optSize = Rd16(d + coff + 16);
  const std::size_t opt = coff + 20;
  if (optSize > n - opt || optSize < 2) return false;
  std::size_t countOff = 0, dirOff = 0;
  switch (Rd16(d + opt)) {
    case 0x10b: countOff = 92; dirOff = 96; break;    // PE32
    case 0x20b: countOff = 108; dirOff = 112; break;  // PE32+
    default: return false;
  }
  constexpr std::size_t kCertDirIndex = 4;
  // Entries take 8 bytes and the fifth must fit: at least 96 + 40 = 136 bytes for PE32 and 152 for
  // PE32+.
  if (optSize < dirOff + (kCertDirIndex + 1) * 8) return false;
  if (Rd32(d + opt + countOff) <= kCertDirIndex) return false;
  out.checksumOff = opt + 64;
  out.certDirOff = opt + dirOff + kCertDirIndex * 8;
  const std::size_t certOff = Rd32(d + out.certDirOff);
  const std::size_t certSize = Rd32(d + out.certDirOff + 4);
  if (certOff == 0 || certSize < 8) return false;
  // The certificate entry holds a file offset, not a virtual address. The table must start after
  // that entry, which keeps checksum, entry and table in ascending order.
  if (certOff < out.certDirOff + 8 || certOff > n || certSize > n - certOff) return false;
  // Bytes after the table would escape the image digest; refuse them.
  if (certOff + certSize != n) return false;
  out.certOff = certOff;
  out.certSize = certSize;
  // WIN_CERTIFICATE: dwLength, wRevision, wCertificateType, then the blob.
  const unsigned char* wc = d + certOff;
  const std::size_t length = Rd32(wc);
  const std::uint16_t revision = Rd16(wc + 4);
  const std::uint16_t type = Rd16(wc + 6);
  // The length includes the 8-byte header, so a smaller value would make length - 8 wrap.
  if (length < 8 || length > certSize) return false;
  if (revision != 0x0200 && revision != 0x0100) return false;
  if (type != 0x0002) return false;  // WIN_CERT_TYPE_PKCS_SIGNED_DATA
  out.pkcs7.p = wc + 8;
  out.pkcs7.n = length - 8;
  return true;
}

}  // namespace signerpe
