// Signed-package fixtures made at run time: keys and certificates with the
// OpenSSL C API, a minimal PE by hand, and an Authenticode signature with a
// legacy time-stamp counter-signature or an RFC 3161 token (made by OpenSSL's
// time-stamp responder), dated as the test asks. Shared by the signer tests and the
// signer benchmark; every includer gets its own copies.
#pragma once

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

// A fixture that cannot be made is a broken test set-up, not a test result.
#define FIXTURE_CHECK_EQ(a, b) FixtureCheck((a) == (b), #a " == " #b)
#define FIXTURE_CHECK_GT(a, b) FixtureCheck((a) > (b), #a " > " #b)

namespace {

// Uses no test framework, so a benchmark can call it too. The macros pass the text of the
// comparison as `what`, for example "n > 0".
inline void FixtureCheck(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "signer fixture: %s failed\n", what);
    std::abort();
  }
}

using Bytes = std::vector<unsigned char>;

// The common name of the good signer and of most of its faulty variants, so a check on the name
// alone cannot tell them apart. orgOnly is the one signer without it.
const char kSigner[] = "Vornik Media Ltd";

// Writes low byte first, as PE fields are stored: 0x14c becomes 4c 01. The buffer is not grown, so
// at + 1 must already lie inside it.
void Put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = v & 0xff;
  b[at + 1] = v >> 8;
}
void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xff;
}

// Minimal PE32 layout: DOS header, PE header at 0x80, one section at 0x200.
constexpr std::size_t kPeOff = 0x80;
// The optional header follows the 4-byte PE signature and the 20-byte COFF header, which puts it
// at 0x98.
constexpr std::size_t kOpt = kPeOff + 24;
constexpr std::size_t kChecksum = kOpt + 64;
// The data directories start 96 bytes into a PE32 optional header and take 8 bytes each. Entry 4,
// the certificate table, is therefore at 0x98 + 96 + 32 = 0x118.
constexpr std::size_t kCertDir = kOpt + 96 + 4 * 8;

// Builds an unsigned image of 0x400 bytes, half headers and half section. The checksum and the
// certificate directory entry stay zero; Sign fills in the entry later.
Bytes MinimalPe() {
  Bytes b(0x400, 0);
  b[0] = 'M';
  b[1] = 'Z';
  Put32(b, 0x3c, kPeOff);
  b[kPeOff] = 'P';
  b[kPeOff + 1] = 'E';
  const std::size_t coff = kPeOff + 4;
  Put16(b, coff, 0x14c);       // i386
  Put16(b, coff + 2, 1);       // one section
  Put16(b, coff + 16, 224);    // optional header size
  Put16(b, coff + 18, 0x102);  // executable, 32-bit
  Put16(b, kOpt, 0x10b);
  Put32(b, kOpt + 4, 0x200);      // size of code
  Put32(b, kOpt + 16, 0x1000);    // entry point
  Put32(b, kOpt + 20, 0x1000);    // base of code
  Put32(b, kOpt + 28, 0x400000);  // image base
  Put32(b, kOpt + 32, 0x1000);    // section alignment
  Put32(b, kOpt + 36, 0x200);     // file alignment
  Put16(b, kOpt + 40, 4);         // OS version
  Put16(b, kOpt + 48, 4);         // subsystem version
  Put32(b, kOpt + 56, 0x2000);    // size of image
  Put32(b, kOpt + 60, 0x200);     // size of headers
  Put16(b, kOpt + 68, 2);         // GUI subsystem
  Put32(b, kOpt + 72, 0x100000);
  Put32(b, kOpt + 76, 0x1000);
  Put32(b, kOpt + 80, 0x100000);
  Put32(b, kOpt + 84, 0x1000);
  // Sixteen entries of 8 bytes after the first 96 make 224, the optional header size written above
  // and the distance to the section header below. The three must agree.
  Put32(b, kOpt + 92, 16);  // data directories
  const std::size_t sec = kOpt + 224;
  std::memcpy(&b[sec], ".text", 5);
  Put32(b, sec + 8, 0x200);    // virtual size
  Put32(b, sec + 12, 0x1000);  // virtual address
  Put32(b, sec + 16, 0x200);   // raw size
  Put32(b, sec + 20, 0x200);   // raw pointer
  Put32(b, sec + 36, 0x60000020);
  b[0x200] = 0xc3;  // ret
  // Gives neighbouring bytes different values, so a hash taken over shifted or missing bytes comes
  // out different.
  for (std::size_t i = 0x201; i < 0x400; ++i) b[i] = static_cast<unsigned char>(i * 7);
  return b;
}

Bytes Sha256(const unsigned char* p, std::size_t n) {
  Bytes out(32);
  unsigned int len = 0;
  EVP_Digest(p, n, out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

// Written independently of the verifier: linear hash minus the three holes.
Bytes ImageHash(const Bytes& pe) {
  // Skips the 4 checksum bytes and the 8 bytes of the certificate directory entry, so 1012 of
  // MinimalPe's 1024 bytes are hashed. Sign calls this before appending the certificate table; on
  // a signed image the last range would take in the table as well.
  Bytes h;
  h.insert(h.end(), pe.begin(), pe.begin() + kChecksum);
  h.insert(h.end(), pe.begin() + kChecksum + 4, pe.begin() + kCertDir);
  h.insert(h.end(), pe.begin() + kCertDir + 8, pe.end());
  return Sha256(h.data(), h.size());
}

// Encodes one DER element with the shortest length form: a body of 100 bytes gets 64, one of 200
// gets 81 c8, one of 300 gets 82 01 2c. The longest form here has two length bytes, so a body must
// stay below 65536 bytes.
Bytes Tlv(unsigned char tag, const Bytes& body) {
  Bytes out{tag};
  const std::size_t n = body.size();
  if (n < 0x80) {
    out.push_back(static_cast<unsigned char>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<unsigned char>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Returns the whole element, tag and length included, so it can go straight into Cat. Given a null
// output pointer, i2d_ASN1_OBJECT allocates the buffer, which is freed here after copying.
Bytes Oid(const char* dotted) {
  ASN1_OBJECT* o = OBJ_txt2obj(dotted, 1);
  unsigned char* der = nullptr;
  const int n = i2d_ASN1_OBJECT(o, &der);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  ASN1_OBJECT_free(o);
  return out;
}

// `der` must be the complete element with its 0x30 header, because OpenSSL writes a
// V_ASN1_SEQUENCE value out as it stands. The bytes are copied, and the returned string belongs to
// the caller or to the OpenSSL object it is handed to.
ASN1_STRING* SeqString(const Bytes& der) {
  ASN1_STRING* s = ASN1_STRING_type_new(V_ASN1_SEQUENCE);
  ASN1_STRING_set(s, der.data(), static_cast<int>(der.size()));
  return s;
}

EVP_PKEY* NewKey() { return EVP_EC_gen("P-256"); }

// Both validity limits are seconds from the moment of making, negative for the past. The defaults
// run from an hour ago to a day ahead.
struct CertSpec {
  // Entries are added in this order and a field may repeat, as the two "O" entries of orgOnly do.
  std::vector<std::pair<std::string, std::string>> subject;  // short names
  // Takes OpenSSL's configuration syntax, so "critical," may come first. Null leaves the extension
  // out.
  const char* eku = nullptr;
  bool ca = false;
  long notBefore = -3600;
  long notAfter = 86400;
};

// Pass `issuer` and `issuerKey` together, or both null for a self-signed root. The caller owns the
// result.
X509* MakeCert(const CertSpec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey) {
  // Revocation lists name a certificate by its serial number, so two from one issuer must not
  // share one. The counter is not locked: certificates must not be made on two threads at once.
  static long serial = 1;
  X509* x = X509_new();
  // The field counts from zero, so 2 means version 3, the one that allows the extensions added
  // below.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), spec.notBefore);
  X509_gmtime_adj(X509_getm_notAfter(x), spec.notAfter);
  X509_NAME* name = X509_get_subject_name(x);
  for (const auto& [field, value] : spec.subject)
    X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(x, key);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
  // X509_add_ext stores a copy, so the extension made here is freed at once.
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  };
  add(NID_basic_constraints, spec.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add(NID_key_usage, spec.ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  if (spec.eku) add(NID_ext_key_usage, spec.eku);
  // Signing comes last because the signature covers every field and extension set above; a later
  // change would invalidate it.
  X509_sign(x, issuerKey ? issuerKey : key, EVP_sha256());
  return x;
}

constexpr long kDay = 86400;

// The kind of time stamp: the legacy counter-signature, or an RFC 3161 token
// in the unsigned attribute that current signing tools use.
enum class Stamp { Legacy, Rfc3161 };
// WrongImprint: made over other bytes than the signature value.
enum class Ts { Good, None, ForeignKey, Undecodable, NoTime, WrongImprint };
// Chooses the program-name attribute. Sign adds it before signing, so even the Undecodable form
// sits under a signature that verifies.
enum class Opus { Good, None, Undecodable };

// Describes one signature for Sign. The pointers are borrowed and must outlive the call.
struct SignSpec {
  X509* cert;
  EVP_PKEY* key;
  std::vector<X509*> extra;  // further certificates carried in the message
  Opus opus = Opus::Good;
  Ts ts = Ts::Good;
  Stamp stamp = Stamp::Legacy;
  long stampAt = 0;        // the time stamp's time, in seconds from now
  X509* tsa = nullptr;     // the time-stamping authority; null: the world's
  // Falls back to the world's tsKey separately from `tsa`. Setting only `tsa` works for tsExpired,
  // tsRogue and tsRevoked, which all hold that key; an authority with another key needs both
  // fields.
  EVP_PKEY* tsaKey = nullptr;
};

// Signer certificates share signerKey and the time-stamping ones share tsKey, so a test can swap
// the certificate and keep the key. The pointers stay valid until the process ends.
struct World {
  EVP_PKEY *caKey, *rogueKey, *signerKey, *tsKey, *foreignKey;
  X509 *ca, *rogueCa, *signer, *tsCert, *rogueSigner, *expired, *emailOnly, *orgOnly;
  X509 *tsExpired, *tsRogue, *tsRevoked, *signerRevoked;  // the last two in crlBundle's list
  // Both strings are paths of PEM files, not their contents.
  std::string bundle;
  std::string crlBundle;  // bundle with the root's revocation list
};

// The signer's signature value time-stamped by the given authority as an
// RFC 3161 TimeStampToken (DER ContentInfo), issued at now + at seconds.
Bytes Rfc3161Token(const Bytes& signature, X509* tsa, EVP_PKEY* key, EVP_PKEY* signWith, long at) {
  // Plays both sides in memory: a request carrying the SHA-256 of the signature is encoded into a
  // BIO, the responder reads it from there, and the token is taken out of its reply.
  TS_REQ* req = TS_REQ_new();
  TS_REQ_set_version(req, 1);
  TS_MSG_IMPRINT* imprint = TS_MSG_IMPRINT_new();
  X509_ALGOR* alg = X509_ALGOR_new();
  X509_ALGOR_set0(alg, OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr);
  TS_MSG_IMPRINT_set_algo(imprint, alg);
  Bytes hash = Sha256(signature.data(), signature.size());
  TS_MSG_IMPRINT_set_msg(imprint, hash.data(), static_cast<int>(hash.size()));
  TS_REQ_set_msg_imprint(req, imprint);  // both setters copy
  X509_ALGOR_free(alg);
  TS_MSG_IMPRINT_free(imprint);
  // Asks the responder to put its certificate into the token. Sign relies on this, as it adds the
  // authority's certificate to the outer message only for legacy stamps.
  TS_REQ_set_cert_req(req, 1);
  BIO* in = BIO_new(BIO_s_mem());
  FIXTURE_CHECK_EQ(i2d_TS_REQ_bio(in, req), 1);

  TS_RESP_CTX* ctx = TS_RESP_CTX_new();
  // OpenSSL refuses a certificate here unless it is fit for time stamping, so `tsa` needs that
  // extended key usage, marked critical.
  FIXTURE_CHECK_EQ(TS_RESP_CTX_set_signer_cert(ctx, tsa), 1);
  FIXTURE_CHECK_EQ(TS_RESP_CTX_set_signer_key(ctx, key), 1);
  ASN1_OBJECT* policy = OBJ_txt2obj("1.3.6.1.4.1.55555.1", 1);
  // The request names no policy, so the responder uses this default.
  TS_RESP_CTX_set_def_policy(ctx, policy);
  // The responder rejects imprints made with a digest that was not added here; this one must match
  // the request's algorithm.
  TS_RESP_CTX_add_md(ctx, EVP_sha256());
  TS_RESP_CTX_set_signer_digest(ctx, EVP_sha256());
  // The callback is a plain function pointer and cannot capture, so the offset travels through
  // `data`. `at` is a parameter of this function and outlives the response call that reads it.
  TS_RESP_CTX_set_time_cb(ctx, [](TS_RESP_CTX*, void* data, long* sec, long* usec) {
    *sec = static_cast<long>(std::time(nullptr)) + *static_cast<long*>(data);
    *usec = 0;
    return 1;
  }, &at);
  TS_RESP* resp = TS_RESP_create_response(ctx, in);
  // The token still belongs to `resp`. It is not freed by itself, and `resp` must live until the
  // token has been encoded.
  PKCS7* token = resp ? TS_RESP_get_token(resp) : nullptr;
  FIXTURE_CHECK_EQ(token != nullptr, true);
  if (signWith != key) {
    // The responder checks its key against its certificate; a forger does not.
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(token), 0);
    // The signer info owns a reference to its key, so the new key gains one and the old one is
    // released. Signing again replaces only the signature value: certificate and attributes still
    // name the real authority, whose public key no longer verifies it.
    EVP_PKEY_up_ref(signWith);
    EVP_PKEY_free(si->pkey);
    si->pkey = signWith;
    FIXTURE_CHECK_EQ(PKCS7_SIGNER_INFO_sign(si), 1);
  }
  unsigned char* der = nullptr;
  const int n = i2d_PKCS7(token, &der);
  FIXTURE_CHECK_GT(n, 0);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  TS_RESP_free(resp);
  TS_RESP_CTX_free(ctx);
  ASN1_OBJECT_free(policy);
  BIO_free(in);
  TS_REQ_free(req);
  return out;
}

// Works from the inside out: image hash, signed attributes, signature, time stamp over that
// signature, PKCS #7 message, certificate table. `pe` is a copy, so the caller's image stays
// unsigned.
Bytes Sign(const World& w, Bytes pe, const SignSpec& s) {
  const char* spcIndirect = "1.3.6.1.4.1.311.2.1.4";
  const Bytes peImageData = Tlv(0x30, Bytes{0x03, 0x01, 0x00, 0xa0, 0x04, 0xa2, 0x02, 0x80, 0x00});
  const Bytes inner = Cat({Tlv(0x30, Cat({Oid("1.3.6.1.4.1.311.2.1.15"), peImageData})),
                           Tlv(0x30, Cat({Tlv(0x30, Cat({Oid("2.16.840.1.101.3.4.2.1"), Bytes{0x05, 0x00}})),
                                          Tlv(0x04, ImageHash(pe))}))});
  const Bytes indirect = Tlv(0x30, inner);

  PKCS7_SIGNER_INFO* si = PKCS7_SIGNER_INFO_new();
  PKCS7_SIGNER_INFO_set(si, s.cert, s.key, EVP_sha256());
  // The signed content type must equal the type of the content attached below, so both use
  // spcIndirect.
  PKCS7_add_signed_attribute(si, NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_txt2obj(spcIndirect, 1));
  if (s.opus != Opus::None) {
    // Program name "Zen" as a BMPString; the bad form carries an unknown tag.
    const Bytes good = Tlv(0x30, Tlv(0xa0, Tlv(0x80, Bytes{0, 'Z', 0, 'e', 0, 'n'})));
    const Bytes bad = Tlv(0x30, Tlv(0xa0, Tlv(0x85, Bytes{0})));
    const Bytes& der = s.opus == Opus::Good ? good : bad;
    ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.4.1.311.2.1.12", 1);
    X509_ATTRIBUTE* a = X509_ATTRIBUTE_create_by_OBJ(nullptr, oid, V_ASN1_SEQUENCE, der.data(), static_cast<int>(der.size()));
    // This call copies the attribute, which is why it is freed right after.
    X509at_add1_attr(&si->auth_attr, a);
    X509_ATTRIBUTE_free(a);
    ASN1_OBJECT_free(oid);
  }
  // PKCS #7 digests the content without its outer tag and length. So `inner` is hashed here, while
  // `indirect`, with the 0x30 header, is what goes into the message.
  const Bytes md = Sha256(inner.data(), inner.size());
  PKCS7_add1_attrib_digest(si, md.data(), static_cast<int>(md.size()));
  // All signed attributes must be in place by now. The time stamp can follow because it goes among
  // the unsigned ones, and it has to, since it covers the signature made here.
  FIXTURE_CHECK_EQ(PKCS7_SIGNER_INFO_sign(si), 1);

  X509* tsa = s.tsa ? s.tsa : w.tsCert;
  EVP_PKEY* tsaKey = s.tsaKey ? s.tsaKey : w.tsKey;
  const Bytes signature(si->enc_digest->data, si->enc_digest->data + si->enc_digest->length);
  const Bytes stamped = s.ts == Ts::WrongImprint ? Bytes{'o', 't', 'h', 'e', 'r'} : signature;
  // With ForeignKey the stamp still names `tsa` as its signer but is signed by a key that does not
  // match that certificate.
  EVP_PKEY* signWith = s.ts == Ts::ForeignKey ? w.foreignKey : tsaKey;
  // A token always carries its own time, so NoTime has no effect in this branch and gives the same
  // kind of token as Good.
  if (s.ts != Ts::None && s.stamp == Stamp::Rfc3161) {
    // The undecodable form is 30 03 02 01 01: well-formed DER, a sequence holding the integer 1,
    // but not a token.
    const Bytes token = s.ts == Ts::Undecodable ? Tlv(0x30, Bytes{0x02, 0x01, 0x01})
                                                : Rfc3161Token(stamped, tsa, tsaKey, signWith, s.stampAt);
    ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.4.1.311.3.3.1", 1);
    X509_ATTRIBUTE* a = X509_ATTRIBUTE_create_by_OBJ(nullptr, oid, V_ASN1_SEQUENCE, token.data(), static_cast<int>(token.size()));
    X509at_add1_attr(&si->unauth_attr, a);
    X509_ATTRIBUTE_free(a);
    ASN1_OBJECT_free(oid);
  } else if (s.ts != Ts::None) {
    Bytes tsDer;
    if (s.ts == Ts::Undecodable) {
      tsDer = Tlv(0x30, Bytes{0x02, 0x01, 0x01});
    } else {
      // The legacy stamp is a bare signer info whose message digest is taken over the signature
      // value itself. Its certificate is not inside it and has to travel in the outer message.
      PKCS7_SIGNER_INFO* ts = PKCS7_SIGNER_INFO_new();
      PKCS7_SIGNER_INFO_set(ts, tsa, signWith, EVP_sha256());
      PKCS7_add_signed_attribute(ts, NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_nid2obj(NID_pkcs7_data));
      // The call must be skipped to leave the time out; passing a null time would make OpenSSL
      // fill in the current one. The attribute takes ownership of the time value.
      if (s.ts != Ts::NoTime) PKCS7_add0_attrib_signing_time(ts, X509_gmtime_adj(nullptr, s.stampAt));
      const Bytes tmd = Sha256(stamped.data(), stamped.size());
      PKCS7_add1_attrib_digest(ts, tmd.data(), static_cast<int>(tmd.size()));
      FIXTURE_CHECK_EQ(PKCS7_SIGNER_INFO_sign(ts), 1);
      unsigned char* der = nullptr;
      const int n = i2d_PKCS7_SIGNER_INFO(ts, &der);
      tsDer.assign(der, der + n);
      OPENSSL_free(der);
      PKCS7_SIGNER_INFO_free(ts);
    }
    // Adds to the unsigned attributes, so the signature made above stays valid. The string now
    // belongs to `si`.
    PKCS7_add_attribute(si, NID_pkcs9_countersignature, V_ASN1_SEQUENCE, SeqString(tsDer));
  }

  PKCS7* p7 = PKCS7_new();
  PKCS7_set_type(p7, NID_pkcs7_signed);
  // The message takes over `si`, and PKCS7_free below releases it. Certificates are only
  // referenced, so those of the world survive.
  PKCS7_add_signer(p7, si);
  PKCS7_add_certificate(p7, s.cert);
  for (X509* c : s.extra) PKCS7_add_certificate(p7, c);
  // An RFC 3161 token carries its authority's certificate itself.
  if (s.stamp == Stamp::Legacy) PKCS7_add_certificate(p7, tsa);
  PKCS7* content = PKCS7_new();
  // OpenSSL has no structure of its own for this content type, so the value is carried as a
  // generic ASN.1 element in d.other.
  content->type = OBJ_txt2obj(spcIndirect, 1);
  content->d.other = ASN1_TYPE_new();
  ASN1_TYPE_set(content->d.other, V_ASN1_SEQUENCE, SeqString(indirect));
  PKCS7_set_content(p7, content);
  unsigned char* der = nullptr;
  const int n = i2d_PKCS7(p7, &der);
  FIXTURE_CHECK_GT(n, 0);
  PKCS7_free(p7);

  // WIN_CERTIFICATE, padded to eight bytes, appended as the certificate table.
  const std::size_t length = 8 + static_cast<std::size_t>(n);
  // Rounds up to a multiple of eight: a message of 1500 bytes gives length 1508 and padded 1512.
  // The resize below fills the gap with zeros.
  const std::size_t padded = (length + 7) & ~std::size_t{7};
  const std::size_t off = pe.size();
  pe.resize(off + padded, 0);
  // The header holds the unpadded length, while the directory entry below holds the padded size.
  Put32(pe, off, static_cast<std::uint32_t>(length));
  Put16(pe, off + 4, 0x0200);
  Put16(pe, off + 6, 0x0002);
  std::memcpy(&pe[off + 8], der, n);
  OPENSSL_free(der);
  // For this directory the address is a file offset, not a virtual address. ImageHash leaves out
  // these 8 bytes, so filling them in after hashing does not disturb the signed hash.
  Put32(pe, kCertDir, static_cast<std::uint32_t>(off));
  Put32(pe, kCertDir + 4, static_cast<std::uint32_t>(padded));
  return pe;
}

// The process id keeps test programs running side by side apart. Within one process the same name
// gives the same path, so a second write replaces the first.
std::string TempPath(const std::string& name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir ? dir : "/tmp") + "/zent_signer_" + std::to_string(getpid()) + "_" + name;
}

[[maybe_unused]] void WriteFile(const std::string& path, const Bytes& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The root's revocation list naming the given certificates, issued an hour ago.
X509_CRL* MakeCrl(X509* ca, EVP_PKEY* key, std::initializer_list<X509*> revoked) {
  // Entries carry only serial numbers, so each certificate in `revoked` must have been issued by
  // `ca`. The caller frees the list.
  X509_CRL* crl = X509_CRL_new();
  X509_CRL_set_version(crl, 1);
  X509_CRL_set_issuer_name(crl, X509_get_subject_name(ca));
  // The setters passed in copy the time, so it is freed here each time.
  auto setTime = [](long at, auto set) {
    ASN1_TIME* t = X509_gmtime_adj(nullptr, at);
    set(t);
    ASN1_TIME_free(t);
  };
  setTime(-3600, [&](ASN1_TIME* t) { X509_CRL_set1_lastUpdate(crl, t); });
  setTime(kDay, [&](ASN1_TIME* t) { X509_CRL_set1_nextUpdate(crl, t); });
  for (X509* c : revoked) {
    X509_REVOKED* r = X509_REVOKED_new();
    X509_REVOKED_set_serialNumber(r, X509_get_serialNumber(c));
    setTime(-3600, [&](ASN1_TIME* t) { X509_REVOKED_set_revocationDate(r, t); });
    // The list takes ownership of the entry, so `r` is not freed here.
    X509_CRL_add0_revoked(crl, r);
  }
  // Sorting comes before signing because the signature covers the order of the entries.
  X509_CRL_sort(crl);
  X509_CRL_sign(crl, key, EVP_sha256());
  return crl;
}

// Built on the first call, once for each source file that includes this header; later calls return
// the same objects. The static's initialisation is thread-safe.
const World& TheWorld() {
  static const World w = [] {
    World w{};
    w.caKey = NewKey();
    w.rogueKey = NewKey();
    w.signerKey = NewKey();
    w.tsKey = NewKey();
    w.foreignKey = NewKey();
    w.ca = MakeCert({{{"CN", "Test Root"}}, nullptr, true, -30 * kDay, 30 * kDay}, w.caKey, nullptr, nullptr);
    w.rogueCa = MakeCert({{{"CN", "Rogue Root"}}, nullptr, true, -30 * kDay, 30 * kDay}, w.rogueKey, nullptr, nullptr);
    // Valid for a day either side of now, against ten days for tsCert and thirty for the root. A
    // stamp dated five days back thus lies outside the signer's validity but inside the
    // authority's.
    w.signer = MakeCert({{{"O", "Other Org"}, {"CN", kSigner}}, "codeSigning", false, -kDay, kDay}, w.signerKey, w.ca, w.caKey);
    const char* ts = "critical,timeStamping";
    w.tsCert = MakeCert({{{"CN", "Test Time Stamps"}}, ts, false, -10 * kDay, 10 * kDay}, w.tsKey, w.ca, w.caKey);
    // Has the good signer's key and common name, but its issuer is the rogue root, which is in
    // neither bundle.
    w.rogueSigner = MakeCert({{{"CN", kSigner}}, "codeSigning"}, w.signerKey, w.rogueCa, w.rogueKey);
    // Was valid from two days ago to one day ago. A stampAt of -129600, a day and a half back,
    // falls inside that time.
    w.expired = MakeCert({{{"CN", kSigner}}, "codeSigning", false, -2 * kDay, -kDay}, w.signerKey, w.ca, w.caKey);
    w.emailOnly = MakeCert({{{"CN", kSigner}}, "emailProtection"}, w.signerKey, w.ca, w.caKey);
    w.orgOnly = MakeCert({{{"C", "GB"}, {"O", "First Org"}, {"O", "Second Org"}}, "codeSigning"}, w.signerKey, w.ca, w.caKey);
    // Expired a day ago, so it tests the authority's own validity; tsRogue tests its issuer
    // instead.
    w.tsExpired = MakeCert({{{"CN", "Old Time Stamps"}}, ts, false, -3 * kDay, -kDay}, w.tsKey, w.ca, w.caKey);
    w.tsRogue = MakeCert({{{"CN", "Rogue Time Stamps"}}, ts, false, -10 * kDay, 10 * kDay}, w.tsKey, w.rogueCa, w.rogueKey);
    w.tsRevoked = MakeCert({{{"CN", "Revoked Time Stamps"}}, ts, false, -10 * kDay, 10 * kDay}, w.tsKey, w.ca, w.caKey);
    w.signerRevoked = MakeCert({{{"CN", kSigner}}, "codeSigning", false, -kDay, kDay}, w.signerKey, w.ca, w.caKey);
    w.bundle = TempPath("bundle.pem");
    FILE* f = std::fopen(w.bundle.c_str(), "w");
    PEM_write_X509(f, w.ca);
    std::fclose(f);
    w.crlBundle = TempPath("bundle-crl.pem");
    f = std::fopen(w.crlBundle.c_str(), "w");
    PEM_write_X509(f, w.ca);
    // Needs both certificates already made, since it copies their serial numbers. Only this bundle
    // lists them as revoked; with the plain bundle they look like ordinary ones.
    X509_CRL* crl = MakeCrl(w.ca, w.caKey, {w.tsRevoked, w.signerRevoked});
    PEM_write_X509_CRL(f, crl);
    X509_CRL_free(crl);
    std::fclose(f);
    return w;
  }();
  return w;
}

// The baseline package: good signer, readable program name and a stamp dated now. Each call signs
// afresh.
[[maybe_unused]] Bytes Good(Stamp stamp = Stamp::Legacy) {
  const World& w = TheWorld();
  SignSpec s{w.signer, w.signerKey, {}};
  s.stamp = stamp;
  return Sign(w, MinimalPe(), s);
}

}  // namespace
