// Feeds arbitrary bytes to the PE, certificate-table and PKCS #7 parsers of
// the signer check, and to the full check (which must fail, never crash).
#include "update/Signer.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)signer_detail::ParseOnly(data, size);
  // A missing trust-store file keeps the full check from touching the system
  // bundle on every input while still running every step before it.
  static const SignerPolicy policy{"fuzz", "/nonexistent/zent-fuzz-bundle.pem"};
  (void)CheckSignerBytes(data, size, policy);
  return 0;
}
