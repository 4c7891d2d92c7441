// The access password that guards the SOAP operations, in its stored form.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

/// The SOAP access password, kept as the stored form of the setting
/// "sha256$<salt hex>$<digest hex>" (SHA-256 over the salt bytes followed by
/// the password bytes); the password itself is never held. A malformed
/// setting lets nothing pass. Immutable after construction: Matches may be
/// called from any number of threads.
class AccessPassword {
 public:
  // Takes the setting's value; an empty one lets only the empty password pass.
  explicit AccessPassword(const std::string& setting);

  // Byte for byte, case and blanks included; the digests compare in constant
  // time.
  bool Matches(const std::string& candidate) const;

 private:
  enum class Kind { kEmpty, kHashed, kMalformed };
  Kind kind_ = Kind::kMalformed;
  std::vector<uint8_t> salt_;
  std::array<uint8_t, 32> digest_{};
};

/// The stored form of `password` with a fresh 16-byte random salt, for the
/// setting "password" of section "service"; empty when no random bytes could
/// be had.
std::string MakePasswordSetting(const std::string& password);
