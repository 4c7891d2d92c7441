#include "update/Signer.h"

#include "platform/MappedFile.h"
#include "platform/ServiceLog.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <new>
#include <vector>

namespace {

// Error codes printed with decode failures, chosen to match what the
// platform's decoder reports for the same faults.
constexpr std::uint32_t kAsn1Corrupt = 0x80093100;  // CRYPT_E_ASN1_CORRUPT
constexpr std::uint32_t kAsn1Eod = 0x80093102;      // CRYPT_E_ASN1_EOD
constexpr std::uint32_t kAsn1BadTag = 0x8009310b;   // CRYPT_E_ASN1_BADTAG

// Packages are small; anything bigger is refused rather than read into memory.
constexpr std::uint64_t kMaxFileSize = 512ull * 1024 * 1024;

const char kOidSpcIndirectData[] = "1.3.6.1.4.1.311.2.1.4";
const char kOidSpcPeImageData[] = "1.3.6.1.4.1.311.2.1.15";
const char kOidSpcSpOpusInfo[] = "1.3.6.1.4.1.311.2.1.12";
const char kOidRfc3161TimeStamp[] = "1.3.6.1.4.1.311.3.3.1";

struct Deleter {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
  void operator()(PKCS7_SIGNER_INFO* p) const { PKCS7_SIGNER_INFO_free(p); }
  void operator()(ASN1_OBJECT* p) const { ASN1_OBJECT_free(p); }
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free_all(p); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
  void operator()(TS_TST_INFO* p) const { TS_TST_INFO_free(p); }
  void operator()(TS_VERIFY_CTX* p) const { TS_VERIFY_CTX_free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Deleter>;

// Clears OpenSSL's thread error queue on every exit so a failed check leaves
// nothing behind for unrelated callers.
struct ErrGuard {
  ~ErrGuard() { ERR_clear_error(); }
};

std::uint16_t Rd16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t Rd32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void ReportDecodeFailure(bool report, std::uint32_t code) {
  if (!report) return;
  std::printf("CryptDecodeObject failed with %x\n", code);
  std::fflush(stdout);
}

void ReportAllocFailure(bool report, const char* text) {
  if (!report) return;
  std::fputs(text, stdout);
  std::fflush(stdout);
}

// ---- minimal DER reader (definite lengths, low tag numbers only) ----

struct Span {
  const unsigned char* p = nullptr;
  std::size_t n = 0;
};

// Reads one element from the front of in. On success, in advances past it.
// code receives the failure reason.
bool ReadTlv(Span& in, unsigned char& tag, Span& content, Span* whole, std::uint32_t& code) {
  if (in.n < 2) { code = kAsn1Eod; return false; }
  tag = in.p[0];
  if ((tag & 0x1f) == 0x1f) { code = kAsn1BadTag; return false; }
  std::size_t pos = 1;
  std::size_t len = in.p[pos++];
  if (len & 0x80) {
    std::size_t octets = len & 0x7f;
    if (octets == 0 || octets > 4) { code = kAsn1Corrupt; return false; }
    if (in.n - pos < octets) { code = kAsn1Eod; return false; }
    len = 0;
    for (std::size_t i = 0; i < octets; ++i) len = (len << 8) | in.p[pos++];
  }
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
  if (tag != want) { in = save; code = kAsn1BadTag; return false; }
  return true;
}

bool PeekTag(const Span& in, unsigned char want) { return in.n > 0 && in.p[0] == want; }

bool OidEquals(Span oidTlv, const char* dotted) {
  const unsigned char* p = oidTlv.p;
  Ptr<ASN1_OBJECT> obj(d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(oidTlv.n)));
  Ptr<ASN1_OBJECT> want(OBJ_txt2obj(dotted, 1));
  return obj && want && p == oidTlv.p + oidTlv.n && OBJ_cmp(obj.get(), want.get()) == 0;
}

bool ObjEquals(const ASN1_OBJECT* obj, const char* dotted) {
  Ptr<ASN1_OBJECT> want(OBJ_txt2obj(dotted, 1));
  return obj && want && OBJ_cmp(obj, want.get()) == 0;
}

// SpcString ::= CHOICE { unicode [0] IMPLICIT BMPString, ascii [1] IMPLICIT IA5String }
bool DecodeSpcString(Span in, std::uint32_t& code) {
  unsigned char tag = 0;
  Span c;
  if (!ReadTlv(in, tag, c, nullptr, code)) return false;
  if (in.n != 0) { code = kAsn1Corrupt; return false; }
  if (tag == 0x80) {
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
  if (body.n != 0) { code = kAsn1BadTag; return false; }
  return true;
}

// SpcIndirectDataContent ::= SEQUENCE { data SpcAttributeTypeAndOptionalValue,
//   messageDigest DigestInfo }
struct IndirectData {
  Span signedBytes;  // contents of the outer SEQUENCE: what the signer's messageDigest covers
  Span dataType;     // OID element
  Span digestAlg;    // OID element
  Span digest;
};

bool DecodeIndirectData(Span der, IndirectData& out) {
  std::uint32_t code = 0;
  Span body, data, digestInfo, alg, oid, params;
  if (!Expect(der, 0x30, body, nullptr, code) || der.n != 0) return false;
  out.signedBytes = body;
  if (!Expect(body, 0x30, data, nullptr, code)) return false;
  if (!Expect(data, 0x06, params, &out.dataType, code)) return false;
  if (!Expect(body, 0x30, digestInfo, nullptr, code) || body.n != 0) return false;
  if (!Expect(digestInfo, 0x30, alg, nullptr, code)) return false;
  if (!Expect(alg, 0x06, oid, &out.digestAlg, code)) return false;
  if (!Expect(digestInfo, 0x04, out.digest, nullptr, code) || digestInfo.n != 0) return false;
  return true;
}

// ---- PE layout ----

struct PeLayout {
  std::size_t checksumOff = 0;
  std::size_t certDirOff = 0;
  std::size_t certOff = 0;
  std::size_t certSize = 0;
  Span pkcs7;
};

bool ParsePe(const unsigned char* d, std::size_t n, PeLayout& out) {
  if (n < 0x40 || d[0] != 'M' || d[1] != 'Z') return false;
  const std::size_t peOff = Rd32(d + 0x3c);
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
  if (optSize < dirOff + (kCertDirIndex + 1) * 8) return false;
  if (Rd32(d + opt + countOff) <= kCertDirIndex) return false;
  out.checksumOff = opt + 64;
  out.certDirOff = opt + dirOff + kCertDirIndex * 8;
  const std::size_t certOff = Rd32(d + out.certDirOff);
  const std::size_t certSize = Rd32(d + out.certDirOff + 4);
  if (certOff == 0 || certSize < 8) return false;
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
  if (length < 8 || length > certSize) return false;
  if (revision != 0x0200 && revision != 0x0100) return false;
  if (type != 0x0002) return false;  // WIN_CERT_TYPE_PKCS_SIGNED_DATA
  out.pkcs7.p = wc + 8;
  out.pkcs7.n = length - 8;
  return true;
}

// ---- the parsed signature ----

struct Parsed {
  PeLayout pe;
  Ptr<PKCS7> p7;
  PKCS7_SIGNER_INFO* si = nullptr;  // owned by p7
  IndirectData indirect;
};

bool ParseSignature(const unsigned char* d, std::size_t n, Parsed& out) {
  if (!ParsePe(d, n, out.pe)) return false;
  const unsigned char* p = out.pe.pkcs7.p;
  out.p7.reset(d2i_PKCS7(nullptr, &p, static_cast<long>(out.pe.pkcs7.n)));
  if (!out.p7 || !PKCS7_type_is_signed(out.p7.get())) return false;
  PKCS7_SIGNED* sd = out.p7->d.sign;
  if (!sd || !sd->contents || !sd->cert) return false;
  STACK_OF(PKCS7_SIGNER_INFO)* sis = PKCS7_get_signer_info(out.p7.get());
  if (!sis || sk_PKCS7_SIGNER_INFO_num(sis) != 1) return false;
  out.si = sk_PKCS7_SIGNER_INFO_value(sis, 0);
  if (!out.si || !out.si->issuer_and_serial || !out.si->digest_alg || !out.si->enc_digest) return false;
  PKCS7* inner = sd->contents;
  if (!ObjEquals(inner->type, kOidSpcIndirectData)) return false;
  ASN1_TYPE* content = inner->d.other;
  if (!content || content->type != V_ASN1_SEQUENCE || !content->value.sequence) return false;
  Span der{content->value.sequence->data, static_cast<std::size_t>(content->value.sequence->length)};
  if (!DecodeIndirectData(der, out.indirect)) return false;
  return OidEquals(out.indirect.dataType, kOidSpcPeImageData);
}

const EVP_MD* DigestFor(Span oidTlv) {
  const unsigned char* p = oidTlv.p;
  Ptr<ASN1_OBJECT> obj(d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(oidTlv.n)));
  if (!obj) return nullptr;
  const int nid = OBJ_obj2nid(obj.get());
  // MD5 image digests are forgeable; refuse them.
  if (nid == NID_undef || nid == NID_md5) return nullptr;
  return EVP_get_digestbynid(nid);
}

// Digest of the file without its checksum field, its certificate-table
// directory entry and the certificate table.
bool ImageDigestMatches(const unsigned char* d, const Parsed& parsed) {
  const EVP_MD* md = DigestFor(parsed.indirect.digestAlg);
  if (!md || static_cast<std::size_t>(EVP_MD_get_size(md)) != parsed.indirect.digest.n) return false;
  const PeLayout& pe = parsed.pe;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return false;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int outLen = 0;
  const bool ok = EVP_DigestInit_ex(ctx, md, nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, d, pe.checksumOff) == 1 &&
                  EVP_DigestUpdate(ctx, d + pe.checksumOff + 4, pe.certDirOff - (pe.checksumOff + 4)) == 1 &&
                  EVP_DigestUpdate(ctx, d + pe.certDirOff + 8, pe.certOff - (pe.certDirOff + 8)) == 1 &&
                  EVP_DigestFinal_ex(ctx, out, &outLen) == 1;
  EVP_MD_CTX_free(ctx);
  return ok && outLen == parsed.indirect.digest.n &&
         CRYPTO_memcmp(out, parsed.indirect.digest.p, outLen) == 0;
}

// The signature's algorithm must be one OpenSSL knows, as a signature
// algorithm (ecdsa-with-SHA256) or as a key type (rsaEncryption): the
// identifier is covered by no signature, so anything else is a changed file.
bool SignatureAlgorithmKnown(const PKCS7_SIGNER_INFO* si) {
  if (!si->digest_enc_alg || !si->digest_enc_alg->algorithm) return false;
  const int nid = OBJ_obj2nid(si->digest_enc_alg->algorithm);
  if (nid == NID_undef) return false;
  int digest = NID_undef;
  int key = NID_undef;
  return OBJ_find_sigid_algs(nid, &digest, &key) == 1 || EVP_PKEY_asn1_find(nullptr, nid) != nullptr;
}

std::string Dotted(const X509_ALGOR* algorithm) {
  char text[128] = {};
  if (!algorithm || !algorithm->algorithm || OBJ_obj2txt(text, sizeof text, algorithm->algorithm, 1) <= 0) return "?";
  return text;
}

bool ContentTypeIsIndirectData(PKCS7_SIGNER_INFO* si) {
  ASN1_TYPE* ct = PKCS7_get_signed_attribute(si, NID_pkcs9_contentType);
  return ct && ct->type == V_ASN1_OBJECT && ObjEquals(ct->value.object, kOidSpcIndirectData);
}

// Verifies si's signature, made by cert, over the given bytes: their digest
// must equal si's messageDigest attribute, and the signature must cover si's
// authenticated attributes. Attributes are required, as they are what binds
// the content type and the digest.
bool SignerInfoValid(PKCS7* p7, PKCS7_SIGNER_INFO* si, X509* cert, const unsigned char* bytes, std::size_t n) {
  STACK_OF(X509_ATTRIBUTE)* attrs = PKCS7_get_signed_attributes(si);
  if (!attrs || sk_X509_ATTRIBUTE_num(attrs) == 0 || n > static_cast<std::size_t>(INT32_MAX)) return false;
  const EVP_MD* md = EVP_get_digestbyobj(si->digest_alg->algorithm);
  if (!md || EVP_MD_get_type(md) == NID_md5) return false;
  Ptr<BIO> chain(BIO_new(BIO_f_md()));
  BIO* sink = BIO_new(BIO_s_null());
  if (!chain || !sink) {
    BIO_free(sink);
    return false;
  }
  BIO_push(chain.get(), sink);
  if (BIO_set_md(chain.get(), md) != 1) return false;
  if (n > 0 && BIO_write(chain.get(), bytes, static_cast<int>(n)) != static_cast<int>(n)) return false;
  return PKCS7_signatureVerify(chain.get(), p7, si, cert) == 1;
}

// The signer's signature over the indirect data.
bool SignatureValid(const Parsed& parsed, X509* signer) {
  return ContentTypeIsIndirectData(parsed.si) &&
         SignerInfoValid(parsed.p7.get(), parsed.si, signer, parsed.indirect.signedBytes.p,
                         parsed.indirect.signedBytes.n);
}

// Revocation is known only where the trust store carries a list for the
// issuer; a list dated after the time stamp still tells what was revoked.
int RevokedOnlyWhenListed(int ok, X509_STORE_CTX* ctx) {
  if (ok) return 1;
  switch (X509_STORE_CTX_get_error(ctx)) {
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_HAS_EXPIRED:
      return 1;
    default:
      return 0;
  }
}

Ptr<X509_STORE> LoadStore(const std::string& path) {
  Ptr<X509_STORE> store(X509_STORE_new());
  if (!store) return nullptr;
  const int ok = path.empty() ? X509_STORE_set_default_paths(store.get())
                              : X509_STORE_load_file(store.get(), path.c_str());
  if (ok != 1 || X509_STORE_set_flags(store.get(), X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL) != 1)
    return nullptr;
  X509_STORE_set_verify_cb(store.get(), RevokedOnlyWhenListed);
  return store;
}

// `error` receives the verifier's reason when the chain fails.
bool ChainTrusted(X509_STORE* store, X509* leaf, STACK_OF(X509)* untrusted, int* error = nullptr) {
  Ptr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store, leaf, untrusted) != 1) return false;
  if (X509_verify_cert(ctx.get()) == 1) return true;
  if (error) *error = X509_STORE_CTX_get_error(ctx.get());
  return false;
}

// Why a chain that failed failed, for the log.
std::string ChainRefusal(const char* whose, int error) {
  if (error == X509_V_ERR_CERT_REVOKED) return std::string(whose) + " certificate is revoked";
  return std::string(whose) + " certificate is not trusted (" + X509_verify_cert_error_string(error) + ")";
}

// The leaf must be marked for the given extended key usage; an absent EKU is
// not taken as "any", because real publisher and time-stamp certificates
// always carry it.
bool UsageAllows(X509* cert, std::uint32_t xku) {
  const std::uint32_t flags = X509_get_extension_flags(cert);
  if (flags & EXFLAG_INVALID) return false;
  if (!(flags & EXFLAG_XKUSAGE) || !(X509_get_extended_key_usage(cert) & xku)) return false;
  if ((flags & EXFLAG_KUSAGE) && !(X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE)) return false;
  return true;
}

X509* FindCert(STACK_OF(X509)* certs, PKCS7_SIGNER_INFO* si) {
  if (!certs || !si || !si->issuer_and_serial) return nullptr;
  return X509_find_by_issuer_and_serial(certs, si->issuer_and_serial->issuer, si->issuer_and_serial->serial);
}

X509_ATTRIBUTE* FindAttribute(STACK_OF(X509_ATTRIBUTE)* attrs, const char* oid) {
  Ptr<ASN1_OBJECT> want(OBJ_txt2obj(oid, 1));
  if (!want) return nullptr;
  for (int i = 0; i < sk_X509_ATTRIBUTE_num(attrs); ++i) {
    X509_ATTRIBUTE* attr = sk_X509_ATTRIBUTE_value(attrs, i);
    if (OBJ_cmp(X509_ATTRIBUTE_get0_object(attr), want.get()) == 0) return attr;
  }
  return nullptr;
}

// Step 4: publisher information, decoded but not compared.
bool PublisherInfoDecodes(PKCS7_SIGNER_INFO* si, bool report) {
  X509_ATTRIBUTE* attr = FindAttribute(PKCS7_get_signed_attributes(si), kOidSpcSpOpusInfo);
  if (!attr) return false;
  try {
    ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attr, 0);
    std::uint32_t code = kAsn1BadTag;
    if (!value || value->type != V_ASN1_SEQUENCE || !value->value.sequence) {
      ReportDecodeFailure(report, code);
      return false;
    }
    Span der{value->value.sequence->data, static_cast<std::size_t>(value->value.sequence->length)};
    if (!DecodeOpusInfo(der, code)) {
      ReportDecodeFailure(report, code);
      return false;
    }
    return true;
  } catch (const std::bad_alloc&) {
    ReportAllocFailure(report, "Unable to allocate memory for Publisher Info.\n");
    return false;
  }
}

// The legacy time-stamp counter-signature, as a SignerInfo.
Ptr<PKCS7_SIGNER_INFO> DecodeCounterSignature(ASN1_TYPE* value, bool report) {
  if (value->type != V_ASN1_SEQUENCE || !value->value.sequence) {
    ReportDecodeFailure(report, kAsn1BadTag);
    return nullptr;
  }
  const unsigned char* p = value->value.sequence->data;
  const long len = value->value.sequence->length;
  Ptr<PKCS7_SIGNER_INFO> ts(d2i_PKCS7_SIGNER_INFO(nullptr, &p, len));
  if (!ts || p != value->value.sequence->data + len || !ts->issuer_and_serial || !ts->digest_alg ||
      !ts->enc_digest) {
    ReportDecodeFailure(report, kAsn1BadTag);
    return nullptr;
  }
  return ts;
}

// The signature's time stamp: the legacy counter-signature when there is
// one, else an RFC 3161 token.
struct TimeStamp {
  Ptr<PKCS7_SIGNER_INFO> legacy;
  Ptr<PKCS7> token;
  Ptr<TS_TST_INFO> info;  // what the token signs
  PKCS7_SIGNER_INFO* tokenSigner = nullptr;  // owned by token
};

// An RFC 3161 TimeStampToken: SignedData over a TSTInfo, with one signer.
bool DecodeToken(X509_ATTRIBUTE* attr, TimeStamp& out) {
  ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attr, 0);
  if (!value || value->type != V_ASN1_SEQUENCE || !value->value.sequence) return false;
  const unsigned char* p = value->value.sequence->data;
  const long len = value->value.sequence->length;
  out.token.reset(d2i_PKCS7(nullptr, &p, len));
  if (!out.token || p != value->value.sequence->data + len) return false;
  out.info.reset(PKCS7_to_TS_TST_INFO(out.token.get()));
  STACK_OF(PKCS7_SIGNER_INFO)* sis = PKCS7_get_signer_info(out.token.get());
  if (!out.info || !sis || sk_PKCS7_SIGNER_INFO_num(sis) != 1) return false;
  out.tokenSigner = sk_PKCS7_SIGNER_INFO_value(sis, 0);
  return out.tokenSigner && out.tokenSigner->issuer_and_serial && out.tokenSigner->digest_alg;
}

// Step 7: the time stamp, of either kind.
bool DecodeTimeStamp(PKCS7_SIGNER_INFO* si, bool report, TimeStamp& out) {
  try {
    if (ASN1_TYPE* legacy = PKCS7_get_attribute(si, NID_pkcs9_countersignature)) {
      out.legacy = DecodeCounterSignature(legacy, report);
      return out.legacy != nullptr;
    }
    X509_ATTRIBUTE* attr = FindAttribute(si->unauth_attr, kOidRfc3161TimeStamp);
    if (!attr) return false;
    if (!DecodeToken(attr, out)) {
      out = TimeStamp();
      ReportDecodeFailure(report, kAsn1BadTag);
      return false;
    }
    return true;
  } catch (const std::bad_alloc&) {
    ReportAllocFailure(report, "Unable to allocate memory for timestamp info.\n");
    return false;
  }
}

// Step 8: the time-stamp signer's certificate, in the token's own
// certificates or in the file's.
X509* FindTimeStampCert(PKCS7* p7, const TimeStamp& ts) {
  if (ts.legacy) return FindCert(p7->d.sign->cert, ts.legacy.get());
  if (!ts.tokenSigner) return nullptr;
  if (X509* cert = FindCert(ts.token->d.sign->cert, ts.tokenSigner)) return cert;
  return FindCert(p7->d.sign->cert, ts.tokenSigner);
}

// Step 9: the time stamp's time (the counter-signer's signing time, or the
// token's genTime) must decode; at receives it.
bool SigningTimeDecodes(const TimeStamp& ts, bool report, std::time_t* at = nullptr) {
  const ASN1_STRING* time = nullptr;
  if (ts.legacy) {
    ASN1_TYPE* value = PKCS7_get_signed_attribute(ts.legacy.get(), NID_pkcs9_signingTime);
    if (!value) return false;
    if (value->type == V_ASN1_UTCTIME || value->type == V_ASN1_GENERALIZEDTIME) time = value->value.asn1_string;
  } else if (ts.info) {
    time = TS_TST_INFO_get_time(ts.info.get());
  } else {
    return false;
  }
  std::tm tm{};
  if (!time || ASN1_TIME_to_tm(time, &tm) != 1) {
    ReportDecodeFailure(report, kAsn1BadTag);
    return false;
  }
  if (at) *at = timegm(&tm);
  return true;
}

// The token's imprint is the digest of the signature value, its signature
// and chain (for time stamping, with the signing-certificate binding) hold.
bool TokenValid(PKCS7* p7, PKCS7_SIGNER_INFO* si, const TimeStamp& ts, X509_STORE* store) {
  // MD5 is forgeable here as anywhere else.
  X509_ALGOR* imprintAlg = TS_MSG_IMPRINT_get_algo(TS_TST_INFO_get_msg_imprint(ts.info.get()));
  if (!imprintAlg || OBJ_obj2nid(imprintAlg->algorithm) == NID_md5 ||
      OBJ_obj2nid(ts.tokenSigner->digest_alg->algorithm) == NID_md5)
    return false;
  Ptr<TS_VERIFY_CTX> ctx(TS_VERIFY_CTX_new());
  if (!ctx) return false;
  // The context owns what it is given.
  BIO* data = BIO_new_mem_buf(si->enc_digest->data, si->enc_digest->length);
  if (!data) return false;
  TS_VERIFY_CTX_set_data(ctx.get(), data);
  STACK_OF(X509)* certs = X509_chain_up_ref(p7->d.sign->cert);
  if (!certs) return false;
  TS_VERIFY_CTX_set_certs(ctx.get(), certs);
  if (X509_STORE_up_ref(store) != 1) return false;
  TS_VERIFY_CTX_set_store(ctx.get(), store);
  TS_VERIFY_CTX_set_flags(ctx.get(), TS_VFY_VERSION | TS_VFY_SIGNATURE | TS_VFY_DATA);
  return TS_RESP_verify_token(ctx.get(), ts.token.get()) == 1;
}

// The counter-signature's messageDigest covers the main signature value.
bool CounterSignatureValid(PKCS7* p7, PKCS7_SIGNER_INFO* si, PKCS7_SIGNER_INFO* ts, X509* tsCert) {
  return SignerInfoValid(p7, ts, tsCert, si->enc_digest->data, static_cast<std::size_t>(si->enc_digest->length));
}

// The time stamp was made over this signature by a trusted time-stamping
// authority; the store already judges chains at the time stamp's time.
bool TimeStampValid(PKCS7* p7, PKCS7_SIGNER_INFO* si, const TimeStamp& ts, X509_STORE* store, std::string& why) {
  X509* tsCert = FindTimeStampCert(p7, ts);
  if (!tsCert) {
    why = "the time stamp's certificate is missing";
    return false;
  }
  if (!UsageAllows(tsCert, XKU_TIMESTAMP)) {
    why = "the time stamp's certificate is not for time stamping";
    return false;
  }
  const PKCS7_SIGNER_INFO* stamper = ts.legacy ? ts.legacy.get() : ts.tokenSigner;
  if (!SignatureAlgorithmKnown(stamper)) {
    why = "the time stamp's signature algorithm " + Dotted(stamper->digest_enc_alg) + " is unknown";
    return false;
  }
  if (!ts.legacy) {
    if (TokenValid(p7, si, ts, store)) return true;
    // The token's verifier judges the chain too; ask ours why, for the log.
    int error = X509_V_OK;
    STACK_OF(X509)* own = ts.token->d.sign->cert;
    if (!ChainTrusted(store, tsCert, own ? own : p7->d.sign->cert, &error) && error != X509_V_OK)
      why = ChainRefusal("the time-stamping authority's", error);
    else
      why = "the time stamp does not verify";
    return false;
  }
  if (!CounterSignatureValid(p7, si, ts.legacy.get(), tsCert)) {
    why = "the time stamp's signature does not verify";
    return false;
  }
  int error = X509_V_OK;
  if (!ChainTrusted(store, tsCert, p7->d.sign->cert, &error)) {
    why = ChainRefusal("the time-stamping authority's", error);
    return false;
  }
  return true;
}

std::string Utf8(const ASN1_STRING* s) {
  unsigned char* out = nullptr;
  const int len = ASN1_STRING_to_UTF8(&out, s);
  if (len < 0) return std::string();
  std::string r(reinterpret_cast<char*>(out), static_cast<std::size_t>(len));
  OPENSSL_free(out);
  return r;
}

std::string DisplayName(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
    const int i = X509_NAME_get_index_by_NID(name, nid, -1);
    if (i >= 0) return Utf8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
  }
  Ptr<GENERAL_NAMES> alt(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  for (int i = 0; alt && i < sk_GENERAL_NAME_num(alt.get()); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(alt.get(), i);
    if (g->type == GEN_EMAIL) return Utf8(g->d.rfc822Name);
  }
  if (X509_NAME_entry_count(name) > 0) return Utf8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, 0)));
  return std::string();
}

}  // namespace

bool CheckSignerBytes(const unsigned char* data, std::size_t size, const SignerPolicy& policy, std::string* refusal) {
  ErrGuard errGuard;
  std::string ignored;
  std::string& why = refusal ? *refusal : ignored;
  why.clear();
  auto refuse = [&why](std::string reason) {
    if (why.empty()) why = std::move(reason);
    return false;
  };
  if (policy.expectedSigner.empty()) return refuse("no signer is set");
  if (!data) return refuse("the package cannot be read");

  // Step 1: the embedded PKCS #7 signed data.
  Parsed parsed;
  if (!ParseSignature(data, size, parsed)) return refuse("no Authenticode signature");

  // Step 2: image digest, signature, time stamp, and the chains for code
  // signing and time stamping, both judged at the time stamp's time: a
  // package signed while its certificate was valid stays valid after that
  // certificate expires.
  PKCS7* p7 = parsed.p7.get();
  X509* signer = FindCert(p7->d.sign->cert, parsed.si);  // step 5's lookup, needed here already
  if (!signer) return refuse("the signer's certificate is missing");
  if (!ImageDigestMatches(data, parsed)) return refuse("the image digest does not match the file");
  if (!SignatureAlgorithmKnown(parsed.si))
    return refuse("the signature algorithm " + Dotted(parsed.si->digest_enc_alg) + " is unknown");
  if (!SignatureValid(parsed, signer)) return refuse("the signature does not verify");
  Ptr<X509_STORE> store = LoadStore(policy.trustStore);
  if (!store) return refuse("the trust store cannot be loaded");
  // Without a time stamp that decodes the chain is judged now, and step 7 or
  // 9 refuses the file after the steps before them have had their say.
  TimeStamp stamp;
  std::time_t stampedAt = 0;
  if (DecodeTimeStamp(parsed.si, false, stamp) && SigningTimeDecodes(stamp, false, &stampedAt)) {
    X509_VERIFY_PARAM_set_time(X509_STORE_get0_param(store.get()), stampedAt);
    // A time stamp that anyone could have made proves nothing.
    std::string stampRefusal;
    if (!TimeStampValid(p7, parsed.si, stamp, store.get(), stampRefusal)) return refuse(stampRefusal);
  }
  int chainError = X509_V_OK;
  if (!ChainTrusted(store.get(), signer, p7->d.sign->cert, &chainError))
    return refuse(ChainRefusal("the signer's", chainError));
  if (!UsageAllows(signer, XKU_CODE_SIGN)) return refuse("the signer's certificate is not for code signing");

  // Step 3 is the signer info taken above; step 4: publisher information.
  if (!PublisherInfoDecodes(parsed.si, true)) return refuse("the publisher information is missing or does not decode");

  // Steps 5 and 6: the signer's simple display name, case-sensitive.
  const std::string name = DisplayName(signer);
  if (name != policy.expectedSigner) return refuse("signed by \"" + LogPrintable(name) + "\", not by the signer set");

  // Steps 7 to 9: the time stamp, its signer's certificate and its time.
  const bool stamped = PKCS7_get_attribute(parsed.si, NID_pkcs9_countersignature) ||
                       FindAttribute(parsed.si->unauth_attr, kOidRfc3161TimeStamp);
  TimeStamp ts;
  if (!DecodeTimeStamp(parsed.si, true, ts)) return refuse(stamped ? "the time stamp does not decode" : "no time stamp");
  if (!FindTimeStampCert(p7, ts)) return refuse("the time stamp's certificate is missing");
  if (!SigningTimeDecodes(ts, true)) return refuse("the time stamp has no time that decodes");
  return true;
}

bool CheckSigner(const std::string& path, const SignerPolicy& policy, std::string* refusal) {
  if (refusal) refusal->clear();
  if (policy.expectedSigner.empty()) {
    if (refusal) *refusal = "no signer is set";
    return false;
  }
  // Mapped, not read: the check looks at every byte once, and a copy of a
  // large package would cost more than the hash.
  const platform::CMappedFile file(path);
  if (!file.Data() || file.Size() > kMaxFileSize) {
    if (refusal) *refusal = file.Data() ? "the package is too large" : "the package cannot be read";
    return false;
  }
  return CheckSignerBytes(file.Data(), file.Size(), policy, refusal);
}

namespace signer_detail {

bool ParseOnly(const unsigned char* data, std::size_t size) {
  ErrGuard errGuard;
  if (!data) return false;
  Parsed parsed;
  if (!ParseSignature(data, size, parsed)) return false;
  PKCS7* p7 = parsed.p7.get();
  if (X509* signer = FindCert(p7->d.sign->cert, parsed.si)) (void)DisplayName(signer);
  const bool publisher = PublisherInfoDecodes(parsed.si, false);
  TimeStamp ts;
  if (!DecodeTimeStamp(parsed.si, false, ts)) return false;
  if (X509* tsCert = FindTimeStampCert(p7, ts)) (void)DisplayName(tsCert);
  return SigningTimeDecodes(ts, false) && publisher;
}

std::string SimpleDisplayName(const unsigned char* der, std::size_t size) {
  ErrGuard errGuard;
  const unsigned char* p = der;
  Ptr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(size)));
  return cert ? DisplayName(cert.get()) : std::string();
}

}  // namespace signer_detail
