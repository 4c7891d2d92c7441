#pragma once

#include <cstddef>
#include <string>

// Authenticode check of a downloaded package on OpenSSL 3.

struct SignerPolicy {
  std::string expectedSigner;  // simple display name the signing certificate must carry; empty: nothing passes
  std::string trustStore;      // CA bundle file, revocation lists in it honoured; empty = system default
};

// True only when the PE file at path carries an intact Authenticode signature
// whose image digest matches the file, whose signer's simple display name
// equals policy.expectedSigner (case-sensitive), and which holds a time stamp
// (a legacy counter-signature or an RFC 3161 token) made over the signature
// by a trusted time-stamping authority. The signer's chain (for code signing)
// and the authority's (for time stamping) are judged at the time stamp's
// time, so a package outlives its certificates; a certificate listed in a
// revocation list that the trust store carries fails whenever it is used.
// Signature algorithm identifiers OpenSSL does not know fail, in the
// signature and in the time stamp. When it fails, `refusal` (if given)
// receives the reason, a short text fit for the service log.
bool CheckSigner(const std::string& path, const SignerPolicy& policy, std::string* refusal = nullptr);

// The same check over bytes already in memory.
bool CheckSignerBytes(const unsigned char* data, std::size_t size, const SignerPolicy& policy,
                      std::string* refusal = nullptr);

namespace signer_detail {

// Runs every parser (PE layout, certificate table, PKCS #7, indirect data,
// publisher information, time stamp of either kind, its time) without the digest,
// signature or trust checks; for fuzzing. True when everything decoded.
bool ParseOnly(const unsigned char* data, std::size_t size);

// Simple display name of a DER certificate, as the platform's simple display
// name would give it: CN, else OU, else O, else e-mail, else the first
// rfc822Name of the subject alternative names, else the first attribute.
std::string SimpleDisplayName(const unsigned char* der, std::size_t size);

}  // namespace signer_detail
