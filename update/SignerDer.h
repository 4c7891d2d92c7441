// A minimal DER reader (definite lengths, low tag numbers only) for the
// parts of a package signature OpenSSL has no decoder for: the indirect
// data content and the publisher's information. Free functions over spans
// of a buffer the caller keeps alive; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace signerder {

// Error codes printed with decode failures, chosen to match what the
// platform's decoder reports for the same faults.
constexpr std::uint32_t kAsn1Corrupt = 0x80093100;  // CRYPT_E_ASN1_CORRUPT
constexpr std::uint32_t kAsn1Eod = 0x80093102;      // CRYPT_E_ASN1_EOD
constexpr std::uint32_t kAsn1BadTag = 0x8009310b;   // CRYPT_E_ASN1_BADTAG

struct Span {
  const unsigned char* p = nullptr;
  std::size_t n = 0;
};

// Reads one element from the front of in. On success, in advances past it.
// code receives the failure reason.
bool ReadTlv(Span& in, unsigned char& tag, Span& content, Span* whole, std::uint32_t& code);
// ReadTlv for an element that must carry tag `want`; in stays put otherwise.
bool Expect(Span& in, unsigned char want, Span& content, Span* whole, std::uint32_t& code);
bool PeekTag(const Span& in, unsigned char want);

// SpcSpOpusInfo: the publisher's program name and links.
bool DecodeOpusInfo(Span der, std::uint32_t& code);

// SpcIndirectDataContent ::= SEQUENCE { data SpcAttributeTypeAndOptionalValue,
//   messageDigest DigestInfo }
struct IndirectData {
  Span signedBytes;  // contents of the outer SEQUENCE: what the signer's messageDigest covers
  Span dataType;     // OID element
  Span digestAlg;    // OID element
  Span digest;
};
bool DecodeIndirectData(Span der, IndirectData& out);

}  // namespace signerder
