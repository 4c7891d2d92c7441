#include "update/Signer.h"

#include "platform/MappedFile.h"
#include "platform/ServiceLog.h"
#include "update/SignerDer.h"
#include "update/SignerPe.h"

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

using namespace signerder;
using signerpe::PeLayout;
using signerpe::ParsePe;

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

// ---- the checks ----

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
