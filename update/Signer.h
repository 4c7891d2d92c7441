#pragma once

#include <cstddef>
#include <string>

// Authenticode check of a downloaded package on OpenSSL 3.

struct SignerPolicy {
  std::string expectedSigner;  // simple display name the signing certificate must carry; empty: nothing passes
  std::string trustStore;      // CA bundle file; empty = system default
};

// True only when the PE file at path carries an intact Authenticode signature
// whose image digest matches the file, whose signer chains to the trust store
// for code signing, whose signer's simple display name equals
// policy.expectedSigner (case-sensitive), and which holds a verifiable legacy
// time-stamp counter-signature with a signing time.
bool CheckSigner(const std::string& path, const SignerPolicy& policy);

// The same check over bytes already in memory.
bool CheckSignerBytes(const unsigned char* data, std::size_t size, const SignerPolicy& policy);

namespace signer_detail {

// Runs every parser (PE layout, certificate table, PKCS #7, indirect data,
// publisher information, counter-signature, signing time) without the digest,
// signature or trust checks; for fuzzing. True when everything decoded.
bool ParseOnly(const unsigned char* data, std::size_t size);

// Simple display name of a DER certificate, as the platform's simple display
// name would give it: CN, else OU, else O, else e-mail, else the first
// rfc822Name of the subject alternative names, else the first attribute.
std::string SimpleDisplayName(const unsigned char* der, std::size_t size);

}  // namespace signer_detail
