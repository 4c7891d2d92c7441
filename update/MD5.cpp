#include "update/MD5.h"

#include <openssl/evp.h>

#include <new>
#include <stdexcept>
#include <string>

namespace {

// Failures of OpenSSL itself (no memory, no provider) reach callers as the
// interface's runtime errors.
void Check(int result, const char* call) {
  if (result != 1) throw std::runtime_error(std::string("FileDigest ERROR: ") + call + " failed");
}

EVP_MD_CTX* NewContext() {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (!context) throw std::bad_alloc();
  return context;
}

}  // namespace

CMD5::CMD5() : context_(NewContext()) {
  try {
    Reset();
  } catch (...) {
    EVP_MD_CTX_free(context_);
    throw;
  }
}

CMD5::CMD5(const CMD5& other) : dataAdded_(other.dataAdded_), context_(NewContext()) {
  if (EVP_MD_CTX_copy_ex(context_, other.context_) != 1) {
    EVP_MD_CTX_free(context_);
    throw std::runtime_error("FileDigest ERROR: EVP_MD_CTX_copy_ex failed");
  }
}

CMD5& CMD5::operator=(const CMD5& other) {
  if (this != &other) {
    Check(EVP_MD_CTX_copy_ex(context_, other.context_), "EVP_MD_CTX_copy_ex");
    dataAdded_ = other.dataAdded_;
  }
  return *this;
}

CMD5::~CMD5() { EVP_MD_CTX_free(context_); }

void CMD5::Reset() {
  dataAdded_ = false;
  // Starting again also wipes what the context held of the last input.
  Check(EVP_DigestInit_ex2(context_, EVP_md5(), nullptr), "EVP_DigestInit_ex2");
}

void CMD5::AddData(const void* data, int32_t length) {
  if (length < 0) throw std::runtime_error("FileDigest ERROR: in CMD5::AddData(), Data Length should be >= 0!");
  dataAdded_ = true;
  if (length == 0) return;  // data may be null then
  Check(EVP_DigestUpdate(context_, data, static_cast<size_t>(length)), "EVP_DigestUpdate");
}

void CMD5::FinalDigest(uint8_t digest[kDigestBytes]) {
  if (!dataAdded_) throw std::runtime_error("FileDigest ERROR: in CMD5::FinalDigest(), No data Added before call!");
  unsigned int written = 0;
  Check(EVP_DigestFinal_ex(context_, digest, &written), "EVP_DigestFinal_ex");
  if (written != kDigestBytes) throw std::runtime_error("FileDigest ERROR: EVP_DigestFinal_ex gave a short digest");
  Reset();
}

void CMD5::Transform() {}
