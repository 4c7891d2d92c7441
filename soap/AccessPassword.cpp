/*
 * Checks candidate passwords against a stored setting. The constructor parses the setting once and
 * fixes its form; QuickMatch then answers directly for an empty, malformed or old-form setting.
 * For a crypt setting it compares a keyed digest of the candidate with the one Matches stored
 * after an earlier success, and when that does not settle it, Matches runs the full hash. The
 * remembered digest and its flag are the only state that changes after construction, so the lock
 * covers just them. MakePasswordSetting works without an object and produces a setting the
 * constructor can read.
 */
#include "soap/AccessPassword.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/TraceLog.h"

namespace {

// The old form, read but no longer written.
constexpr std::string_view kHashPrefix = "sha256$";
// yescrypt, as the system's own accounts are hashed.
constexpr char kSystemPrefix[] = "$y$";
using Sha256 = std::array<uint8_t, 32>;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An odd length or a character that is no hex digit gives nullopt. An empty text gives an empty
// vector instead, which is why the constructor tests for an empty salt separately.
std::optional<std::vector<uint8_t>> FromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> bytes(hex.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const int high = HexDigit(hex[2 * i]), low = HexDigit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // The first digit is the high half: "7f" gives 7 << 4 | 15 = 127.
    bytes[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return bytes;
}

// SHA-256 over salt then password; false only when OpenSSL fails.
bool Sha256Digest(const std::vector<uint8_t>& salt, const std::string& password, Sha256* digest) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  unsigned int size = 0;
  const bool ok = context && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(context, salt.data(), salt.size()) == 1 &&
                  EVP_DigestUpdate(context, password.data(), password.size()) == 1 &&
                  EVP_DigestFinal_ex(context, digest->data(), &size) == 1 && size == digest->size();
  EVP_MD_CTX_free(context);
  return ok;
}

// The hashing state is large (tens of KiB) and holds the candidate: one on
// the heap per check, wiped afterwards.
struct CryptState {
  crypt_data data{};
  ~CryptState() { OPENSSL_cleanse(&data, sizeof data); }
};

// crypt of `candidate` with `setting` as its salt compared with `setting`
// itself, in constant time; false when crypt refuses either.
bool CryptMatches(const std::string& setting, const std::string& candidate) {
  // crypt reads a C string: "abc" followed by a zero byte and more text would be hashed as plain
  // "abc" and match it, so such a candidate is refused beforehand.
  if (candidate.size() > kMaxPasswordBytes || candidate.find('\0') != std::string::npos) return false;
  auto state = std::make_unique<CryptState>();
  const char* hashed = crypt_rn(candidate.c_str(), setting.c_str(), &state->data, sizeof state->data);
  // The lengths must agree first, because CRYPTO_memcmp reads setting.size() bytes from both
  // sides.
  return hashed && std::strlen(hashed) == setting.size() &&
         CRYPTO_memcmp(hashed, setting.data(), setting.size()) == 0;
}

}  // namespace

AccessPassword::AccessPassword(const std::string& setting) {
  // Without random bytes there is no key. Keyed then refuses and each check against a crypt
  // setting pays for the full hash, but the verdicts stay the same.
  hasKey_ = RAND_bytes(key_.data(), static_cast<int>(key_.size())) == 1;
  if (setting.empty()) {
    kind_ = Kind::kEmpty;
    return;
  }
  const std::string_view text(setting);
  if (text[0] == '$') {
    // What crypt itself takes, and a hash of its own full length: a salt
    // alone would never match.
    const int check = crypt_checksalt(setting.c_str());
    auto state = std::make_unique<CryptState>();
    // The empty password serves as a trial input: what it hashes to does not matter, only that
    // crypt accepts the setting and how long the result is.
    const char* probe = check == CRYPT_SALT_INVALID || check == CRYPT_SALT_METHOD_DISABLED
                            ? nullptr
                            : crypt_rn("", setting.c_str(), &state->data, sizeof state->data);
    if (probe && *probe != '*' && std::strlen(probe) == setting.size()) {
      hashed_ = setting;
      kind_ = Kind::kCrypt;
      // A hash that works but that crypt_checksalt does not rate as OK is still accepted, and only
      // marked for renewal.
      renew_ = check != CRYPT_SALT_OK;
      return;
    }
  } else {
    // The search starts behind the 7 characters of the prefix. In "sha256$0a1b$..." the second
    // dollar is at index 11, so the salt is the 4 digits from index 7 and the digest starts at
    // index 12, where 64 digits must follow for 32 bytes.
    const size_t dollar = text.find('$', kHashPrefix.size());
    if (text.substr(0, kHashPrefix.size()) == kHashPrefix && dollar != std::string_view::npos) {
      auto salt = FromHex(text.substr(kHashPrefix.size(), dollar - kHashPrefix.size()));
      const auto digest = FromHex(text.substr(dollar + 1));
      if (salt && !salt->empty() && digest && digest->size() == digest_.size()) {
        salt_ = std::move(*salt);
        std::copy(digest->begin(), digest->end(), digest_.begin());
        kind_ = Kind::kSha256;
        renew_ = true;
        return;
      }
    }
  }
  // The value is not traced: it may be the password itself, typed in plain.
  TraceLog("Access password setting malformed; no password will pass.\n");
}

bool AccessPassword::Keyed(const std::string& candidate, Digest* digest) const {
  unsigned int size = 0;
  return hasKey_ &&
         HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
              reinterpret_cast<const unsigned char*>(candidate.data()), candidate.size(), digest->data(), &size) &&
         size == digest->size();
}

AccessPassword::Quick AccessPassword::QuickMatch(const std::string& candidate) const {
  switch (kind_) {
    case Kind::kEmpty:
      return candidate.empty() ? Quick::kPass : Quick::kFail;
    case Kind::kMalformed:
      return Quick::kFail;
    case Kind::kSha256: {
      Sha256 digest{};
      const bool same = Sha256Digest(salt_, candidate, &digest) &&
                        CRYPTO_memcmp(digest.data(), digest_.data(), digest.size()) == 0;
      OPENSSL_cleanse(digest.data(), digest.size());
      return same ? Quick::kPass : Quick::kFail;
    }
    case Kind::kCrypt:
      break;
  }
  // Only a crypt setting gets this far. The digest is computed before the lock is taken, so
  // threads wait for each other only during the comparison.
  Digest keyed{};
  // A missing digest says nothing about the candidate, so the answer is kCostly and not kFail.
  if (!Keyed(candidate, &keyed)) return Quick::kCostly;
  bool known = false;
  {
    platform::CMutexLock lock(knownLock_);
    known = hasKnown_ && CRYPTO_memcmp(keyed.data(), known_.data(), keyed.size()) == 0;
  }
  OPENSSL_cleanse(keyed.data(), keyed.size());
  return known ? Quick::kPass : Quick::kCostly;
}

bool AccessPassword::Matches(const std::string& candidate) const {
  const Quick quick = QuickMatch(candidate);
  if (quick != Quick::kCostly) return quick == Quick::kPass;
  // Wrong candidates are not remembered: the same wrong one costs a full hash each time.
  if (!CryptMatches(hashed_, candidate)) return false;
  Digest keyed{};
  if (Keyed(candidate, &keyed)) {
    platform::CMutexLock lock(knownLock_);
    // The latest success replaces the earlier one. Threads that finish together with the same
    // candidate store equal digests, since the key stays fixed after construction.
    known_ = keyed;
    hasKnown_ = true;
  }
  OPENSSL_cleanse(keyed.data(), keyed.size());
  return true;
}

std::string MakePasswordSetting(const std::string& password) {
  if (password.size() > kMaxPasswordBytes || password.find('\0') != std::string::npos) return {};
  // Count 0: the library's default cost, which follows what the system's
  // own accounts get.
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // The null pointer with length 0 makes the library fetch the random bytes for the salt itself.
  if (!crypt_gensalt_rn(kSystemPrefix, 0, nullptr, 0, salt, sizeof salt)) return {};
  auto state = std::make_unique<CryptState>();
  const char* hashed = crypt_rn(password.c_str(), salt, &state->data, sizeof state->data);
  // crypt can report failure with a text that begins with '*', which must not be handed out as a
  // setting.
  if (!hashed || *hashed != '$') return {};
  return hashed;
}
