/*
 * Decodes DER by moving a span forward over the caller's buffer, one element per read, so results
 * point into that buffer and nothing is copied. ReadTlv does the bounds checks, Expect adds the
 * tag check, and the two public decoders descend by reading from the content span of the element
 * before. Leftover bytes after an outer element count as failure.
 */
#include "update/SignerDer.h"

namespace signerder {

// On failure in stays where it was, since it moves in the last two steps alone; code is written on
// failure and left alone on success.
bool ReadTlv(Span& in, unsigned char& tag, Span& content, Span* whole, std::uint32_t& code) {
  if (in.n < 2) { code = kAsn1Eod; return false; }
  tag = in.p[0];
  if ((tag & 0x1f) == 0x1f) { code = kAsn1BadTag; return false; }
  std::size_t pos = 1;
  std::size_t len = in.p[pos++];
  if (len & 0x80) {
    std::size_t octets = len & 0x7f;
    // Zero octets is the indefinite form, which DER forbids; the cap of four keeps the length
    // within 32 bits. For example, 30 82 01 00 gives two octets, a length of 256 and content
    // starting at offset 4.
    if (octets == 0 || octets > 4) { code = kAsn1Corrupt; return false; }
    if (in.n - pos < octets) { code = kAsn1Eod; return false; }
    len = 0;
    for (std::size_t i = 0; i < octets; ++i) len = (len << 8) | in.p[pos++];
  }
  // Comparing with what is left, rather than adding len to pos, cannot overflow; pos never exceeds
  // in.n here.
  if (len > in.n - pos) { code = kAsn1Eod; return false; }
  content.p = in.p + pos;
  content.n = len;
  if (whole) { whole->p = in.p; whole->n = pos + len; }
  in.p += pos + len;
  in.n -= pos + len;
  return true;
}

bool Expect(Span& in, unsigned char want, Span& content, Span* whole, std::uint32_t& code) {
  unsigned char tag = 0;
  Span save = in;
  if (!ReadTlv(in, tag, content, whole, code)) return false;
  // ReadTlv has already moved in past the element, so it is put back; content and whole still
  // describe the unwanted element.
  if (tag != want) { in = save; code = kAsn1BadTag; return false; }
  return true;
}

bool PeekTag(const Span& in, unsigned char want) { return in.n > 0 && in.p[0] == want; }

namespace {

// SpcString ::= CHOICE { unicode [0] IMPLICIT BMPString, ascii [1] IMPLICIT IA5String }
bool DecodeSpcString(Span in, std::uint32_t& code) {
  unsigned char tag = 0;
  Span c;
  if (!ReadTlv(in, tag, c, nullptr, code)) return false;
  if (in.n != 0) { code = kAsn1Corrupt; return false; }
  if (tag == 0x80) {
    // BMPString characters take two bytes, so an odd length cannot be valid.
    if (c.n % 2 != 0) { code = kAsn1Corrupt; return false; }
    return true;
  }
  if (tag == 0x81) {
    for (std::size_t i = 0; i < c.n; ++i)
      if (c.p[i] & 0x80) { code = kAsn1Corrupt; return false; }
    return true;
  }
  code = kAsn1BadTag;
  return false;
}

// SpcLink ::= CHOICE { url [0] IMPLICIT IA5String,
//   moniker [1] IMPLICIT SpcSerializedObject, file [2] EXPLICIT SpcString }
bool DecodeSpcLink(Span in, std::uint32_t& code) {
  unsigned char tag = 0;
  Span c;
  if (!ReadTlv(in, tag, c, nullptr, code)) return false;
  if (in.n != 0) { code = kAsn1Corrupt; return false; }
  switch (tag) {
    case 0x80:
      for (std::size_t i = 0; i < c.n; ++i)
        if (c.p[i] & 0x80) { code = kAsn1Corrupt; return false; }
      return true;
    case 0xa1: {
      // The implicit tag replaces the SEQUENCE tag, so the two octet strings follow directly
      // inside c.
      Span classId, data;
      if (!Expect(c, 0x04, classId, nullptr, code) || !Expect(c, 0x04, data, nullptr, code)) return false;
      if (classId.n != 16 || c.n != 0) { code = kAsn1Corrupt; return false; }
      return true;
    }
    case 0xa2:
      return DecodeSpcString(c, code);
    default:
      code = kAsn1BadTag;
      return false;
  }
}

}  // namespace

// SpcSpOpusInfo ::= SEQUENCE { programName [0] EXPLICIT SpcString OPTIONAL,
//   moreInfo [1] EXPLICIT SpcLink OPTIONAL, publisherInfo [2] EXPLICIT SpcLink OPTIONAL }
bool DecodeOpusInfo(Span der, std::uint32_t& code) {
  Span body;
  if (!Expect(der, 0x30, body, nullptr, code)) return false;
  if (der.n != 0) { code = kAsn1Corrupt; return false; }
  Span c;
  if (PeekTag(body, 0xa0)) {
    if (!Expect(body, 0xa0, c, nullptr, code) || !DecodeSpcString(c, code)) return false;
  }
  if (PeekTag(body, 0xa1)) {
    if (!Expect(body, 0xa1, c, nullptr, code) || !DecodeSpcLink(c, code)) return false;
  }
  if (PeekTag(body, 0xa2)) {
    if (!Expect(body, 0xa2, c, nullptr, code) || !DecodeSpcLink(c, code)) return false;
  }
  // The optional fields are tried once each in ascending tag order, so a repeated, misplaced or
  // unknown field is still in body here and fails. An empty SEQUENCE passes.
  if (body.n != 0) { code = kAsn1BadTag; return false; }
  return true;
}

bool DecodeIndirectData(Span der, IndirectData& out) {
  std::uint32_t code = 0;
  Span body, data, digestInfo, alg, oid, params;
  if (!Expect(der, 0x30, body, nullptr, code) || der.n != 0) return false;
  // Taken before the reads below shrink body, so it spans the full contents.
  out.signedBytes = body;
  if (!Expect(body, 0x30, data, nullptr, code)) return false;
  // The OID is kept through whole, with its tag and length; params just receives the bare content,
  // which goes unused.
  if (!Expect(data, 0x06, params, &out.dataType, code)) return false;
  if (!Expect(body, 0x30, digestInfo, nullptr, code) || body.n != 0) return false;
  if (!Expect(digestInfo, 0x30, alg, nullptr, code)) return false;
  if (!Expect(alg, 0x06, oid, &out.digestAlg, code)) return false;
  if (!Expect(digestInfo, 0x04, out.digest, nullptr, code) || digestInfo.n != 0) return false;
  return true;
}

}  // namespace signerder
