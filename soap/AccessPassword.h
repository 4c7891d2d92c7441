// The access password that guards the SOAP operations, in its stored form.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Mutex.h"

/// The SOAP access password, kept as the stored form of the setting; the
/// password itself is never held. Two forms are read:
///  - the system's password hashing (libcrypt's "$id$..." lines, yescrypt
///    "$y$" as zentstream-passwd writes it), checked by crypt;
///  - the old "sha256$<salt hex>$<digest hex>" (SHA-256 over the salt bytes
///    followed by the password bytes), still taken but to be renewed.
/// A malformed setting lets nothing pass. Hashing the system's way costs
/// milliseconds, so a candidate once found right is remembered as a keyed
/// digest (HMAC-SHA256 under a random key of this object's own) and is
/// known again at once. One per server host; any number of threads may call
/// in, `knownLock_` guards the remembered digest.
class AccessPassword {
 public:
  // Takes the setting's value; an empty one lets only the empty password pass.
  explicit AccessPassword(const std::string& setting);
  AccessPassword(const AccessPassword&) = delete;
  AccessPassword& operator=(const AccessPassword&) = delete;

  enum class Quick {
    kPass,      // right: empty setting and candidate, old form, or known right
    kFail,      // wrong, for certain
    kCostly,    // only Matches can tell, at the cost of a full hash
  };
  // What can be told without the costly hash; constant time either way.
  Quick QuickMatch(const std::string& candidate) const;

  // The full check: byte for byte, case and blanks included; the results
  // compare in constant time. A right candidate is remembered for QuickMatch.
  bool Matches(const std::string& candidate) const;

  // The setting is of a form or cost that should be made anew with
  // zentstream-passwd (the old "sha256$", or a hash the system deems weak).
  bool NeedsRenewal() const { return renew_; }
  // A password is set (the setting is not empty).
  bool IsSet() const { return kind_ != Kind::kEmpty; }

 private:
  enum class Kind { kEmpty, kCrypt, kSha256, kMalformed };
  using Digest = std::array<uint8_t, 32>;
  bool Keyed(const std::string& candidate, Digest* digest) const;

  Kind kind_ = Kind::kMalformed;
  bool renew_ = false;
  std::string hashed_;  // kCrypt: the whole setting, which crypt takes as its salt
  std::vector<uint8_t> salt_;  // kSha256
  Digest digest_{};            // kSha256
  std::array<uint8_t, 32> key_{};
  bool hasKey_ = false;
  mutable platform::CMutex knownLock_;
  mutable Digest known_ GUARDED_BY(knownLock_){};
  mutable bool hasKnown_ GUARDED_BY(knownLock_) = false;
};

/// The stored form of `password` in the system's password hashing (yescrypt
/// at its default cost, with a fresh salt), for the setting "password" of
/// section "service"; empty when it could not be made (no random bytes, or a
/// password longer than the hashing takes: kMaxPasswordBytes).
std::string MakePasswordSetting(const std::string& password);
constexpr size_t kMaxPasswordBytes = 511;
