// MD5 as RFC 1321 defines it, computed by OpenSSL.
#pragma once

#include <cstdint>

#include "update/MessageDigest.h"

struct evp_md_ctx_st;

/// One MD5 computation at a time; the updater makes one per file digest.
/// Owns its OpenSSL digest context, taken at construction, so a digest run
/// allocates nothing more. Copies are independent, so a copy taken midway
/// can finish a digest of a prefix. Not for two threads at once.
class CMD5 final : public IMessageDigest {
 public:
  CMD5();
  CMD5(const CMD5& other);
  CMD5& operator=(const CMD5& other);
  ~CMD5() override;

  void AddData(const void* data, int32_t length) override;
  void FinalDigest(uint8_t digest[kDigestBytes]) override;
  void Reset() override;
  /// Nothing to do: OpenSSL processes each block as it fills.
  void Transform() override;

 private:
  bool dataAdded_ = false;
  evp_md_ctx_st* context_;  // owned
};
