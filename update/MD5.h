// MD5 as RFC 1321 defines it.
#pragma once

#include <cstdint>

#include "update/MessageDigest.h"

/// One MD5 computation at a time; the updater makes one per file digest.
/// A plain value that allocates nothing: copies are independent, so a copy
/// taken midway can finish a digest of a prefix. Not for two threads at once.
class CMD5 final : public IMessageDigest {
 public:
  CMD5() { Reset(); }

  void AddData(const void* data, int32_t length) override;
  void FinalDigest(uint8_t digest[kDigestBytes]) override;
  void Reset() override;
  void Transform() override;

 private:
  // Compresses `blocks` consecutive 64-byte blocks at `data` into state_.
  // AddData runs it over whole blocks of the caller's data where they lie,
  // which gives what copying each through buffer_ and calling Transform
  // would, without the copy.
  void ProcessBlocks(const uint8_t* data, uint64_t blocks);

  bool dataAdded_;
  uint32_t state_[4];
  uint32_t bitCount_[2];  // bits fed: low word, high word
  uint8_t buffer_[64];    // the open block; FinalDigest puts the bit count in its last 8 bytes
};
