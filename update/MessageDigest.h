// The interface of the updater's message digests.
#pragma once

#include <cstdint>

/// A digest computed over data fed in pieces. Implementations keep all their
/// state in the object; one object serves one thread at a time. Failures are
/// std::runtime_error exceptions, caught by the caller of the digest.
class IMessageDigest {
 public:
  static constexpr int kDigestBytes = 16;

  virtual ~IMessageDigest() = default;

  /// Feeds `length` bytes from `data` (which may be null when `length` is 0).
  /// A negative length throws and changes nothing.
  virtual void AddData(const void* data, int32_t length) = 0;
  /// Pads, writes the kDigestBytes of the digest to `digest` and resets.
  /// Throws when nothing was added since the last reset, so a caller that
  /// forgot to feed data never gets a digest that looks real.
  virtual void FinalDigest(uint8_t digest[kDigestBytes]) = 0;
  /// Returns to the initial state, discarding anything fed.
  virtual void Reset() = 0;
  /// Processes the 64-byte block in the buffer; AddData and FinalDigest call
  /// it as blocks fill, so callers have no need to.
  virtual void Transform() = 0;
};
