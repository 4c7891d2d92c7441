#include "soap/AccessPassword.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/TraceLog.h"

namespace {

constexpr std::string_view kHashPrefix = "sha256$";
constexpr size_t kSaltBytes = 16;
using Sha256 = std::array<uint8_t, 32>;

std::string ToHex(const uint8_t* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 0xf];
  }
  return hex;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::vector<uint8_t>> FromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> bytes(hex.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const int high = HexDigit(hex[2 * i]), low = HexDigit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return bytes;
}

// SHA-256 over salt then password; false only when OpenSSL fails.
bool Digest(const std::vector<uint8_t>& salt, const std::string& password, Sha256* digest) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  unsigned int size = 0;
  const bool ok = context && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(context, salt.data(), salt.size()) == 1 &&
                  EVP_DigestUpdate(context, password.data(), password.size()) == 1 &&
                  EVP_DigestFinal_ex(context, digest->data(), &size) == 1 && size == digest->size();
  EVP_MD_CTX_free(context);
  return ok;
}

}  // namespace

AccessPassword::AccessPassword(const std::string& setting) {
  if (setting.empty()) {
    kind_ = Kind::kEmpty;
    return;
  }
  const std::string_view text(setting);
  const size_t dollar = text.find('$', kHashPrefix.size());
  if (text.substr(0, kHashPrefix.size()) == kHashPrefix && dollar != std::string_view::npos) {
    auto salt = FromHex(text.substr(kHashPrefix.size(), dollar - kHashPrefix.size()));
    const auto digest = FromHex(text.substr(dollar + 1));
    if (salt && !salt->empty() && digest && digest->size() == digest_.size()) {
      salt_ = std::move(*salt);
      std::copy(digest->begin(), digest->end(), digest_.begin());
      kind_ = Kind::kHashed;
      return;
    }
  }
  // The value is not traced: it may be the password itself, typed in plain.
  TraceLog("Access password setting malformed; no password will pass.\n");
}

bool AccessPassword::Matches(const std::string& candidate) const {
  switch (kind_) {
    case Kind::kEmpty:
      return candidate.empty();
    case Kind::kMalformed:
      return false;
    case Kind::kHashed:
      break;
  }
  Sha256 digest{};
  const bool same =
      Digest(salt_, candidate, &digest) && CRYPTO_memcmp(digest.data(), digest_.data(), digest.size()) == 0;
  OPENSSL_cleanse(digest.data(), digest.size());
  return same;
}

std::string MakePasswordSetting(const std::string& password) {
  std::vector<uint8_t> salt(kSaltBytes);
  Sha256 digest{};
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1 || !Digest(salt, password, &digest)) return {};
  std::string setting(kHashPrefix);
  setting += ToHex(salt.data(), salt.size());
  setting += '$';
  setting += ToHex(digest.data(), digest.size());
  return setting;
}
