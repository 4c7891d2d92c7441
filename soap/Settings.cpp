/*
 * Reads the update and service settings from one ini file in the common application data folder,
 * and makes and checks the stored form of the access password. The readers ask GetIniPath for the
 * path on every call and skip the file when it is empty, so callers get empty values or defaults
 * and no error. MakePasswordSetting writes the text that the AccessPassword constructor parses,
 * and Matches hashes a candidate with the same Digest, so a change to the format or the hash must
 * be made on both sides.
 */
#include "soap/Settings.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "host/TraceLog.h"
#include "platform/CodePage.h"
#include "platform/Profile.h"
#include "soap/Ini.h"

namespace {

// The update URL goes into a 260-character buffer with room for its zero.
constexpr size_t kUpdateUrlCapacity = 259;

// Given to the engine for downloads when the installation names none.
constexpr char kDefaultStun[] = "stun.l.google.com:19302";

constexpr std::string_view kHashPrefix = "sha256$";
constexpr size_t kSaltBytes = 16;
using Sha256 = std::array<uint8_t, 32>;

std::string ToHex(const uint8_t* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    // High half first, the order FromHex reads back: 0x4f becomes "4f".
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

// An odd length or a single bad digit rejects the whole text. Empty text is not a failure but
// gives an empty vector, so a caller that needs bytes must check for that itself.
std::optional<std::vector<uint8_t>> FromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> bytes(hex.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const int high = HexDigit(hex[2 * i]), low = HexDigit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // For "a7" this is 10 << 4 | 7, or 167.
    bytes[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return bytes;
}

// SHA-256 over salt then password; false only when OpenSSL fails.
bool Digest(const std::vector<uint8_t>& salt, const std::string& password, Sha256* digest) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  unsigned int size = 0;
  // The chain stops at the first step that fails, a null context included, so the one free below
  // serves every outcome; EVP_MD_CTX_free accepts null.
  const bool ok = context && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(context, salt.data(), salt.size()) == 1 &&
                  EVP_DigestUpdate(context, password.data(), password.size()) == 1 &&
                  EVP_DigestFinal_ex(context, digest->data(), &size) == 1 && size == digest->size();
  EVP_MD_CTX_free(context);
  return ok;
}

// Callers see an empty string both for a key that is absent and for a missing path.
std::string ReadServiceValue(const std::string& path, const char* key) {
  return path.empty() ? std::string() : platform::GetPrivateProfileString("service", key, "", path);
}

}  // namespace

std::string GetIniPath() {
  const std::optional<std::string> common = platform::GetCommonAppDataFolder();
  if (!common) return {};
  std::string path = *common;
  for (const char* folder : {"corbelix", "zentocx3"}) {
    path += '/';
    path += folder;
    std::error_code ignored;
    // Makes one level at a time, so the parent has to come first in the list. A folder that
    // already exists is no error, and the path is returned even if creation failed.
    std::filesystem::create_directory(path, ignored);
  }
  return path + "/zentocx.ini";
}

std::string ReadUpdateUrl() {
  const std::string path = GetIniPath();
  if (path.empty()) return {};
  const util::CIni ini(platform::AnsiToWide(path).c_str());
  char16_t url[kUpdateUrlCapacity + 1];
  const size_t length = ini.GetString(u"update", u"url", url, kUpdateUrlCapacity, u"");
  return platform::WideToAnsi(std::u16string_view(url, length));
}

namespace {

// A setting that lists entries separated by blanks; empty entries dropped.
void AppendBlankSeparated(const std::string& list, std::vector<std::string>* entries) {
  size_t at = 0;
  while (at < list.size()) {
    const size_t start = list.find_first_not_of(" \t", at);
    if (start == std::string::npos) break;
    // For the last entry find_first_of gives npos, the largest size_t, which min turns into the
    // end of the list. In "a  b" the entries run from 0 to 1 and from 3 to 4.
    const size_t end = std::min(list.find_first_of(" \t", start), list.size());
    entries->push_back(list.substr(start, end - start));
    at = end;
  }
}

}  // namespace

// The update URL, if set, comes first, followed by the entries of "allow" in file order;
// duplicates are kept.
std::vector<std::string> ReadUpdateOrigins() {
  std::vector<std::string> origins;
  if (std::string url = ReadUpdateUrl(); !url.empty()) origins.push_back(std::move(url));
  const std::string path = GetIniPath();
  if (path.empty()) return origins;
  AppendBlankSeparated(platform::GetPrivateProfileString("update", "allow", "", path), &origins);
  return origins;
}

ServiceSettings ReadServiceSettings() {
  const std::string path = GetIniPath();
  ServiceSettings settings;
  settings.password = ReadServiceValue(path, "password");
  settings.signer = ReadServiceValue(path, "signer");
  settings.stun = ReadServiceValue(path, "stun");
  if (settings.stun.empty()) settings.stun = kDefaultStun;
  settings.truststore = ReadServiceValue(path, "truststore");
  if (settings.truststore.empty()) {
    // Where OpenSSL itself looks for the system bundle, SSL_CERT_FILE first.
    const char* fromEnvironment = std::getenv(X509_get_default_cert_file_env());
    // A variable that is set but empty counts as unset.
    settings.truststore = fromEnvironment && *fromEnvironment ? fromEnvironment : X509_get_default_cert_file();
  }
  settings.runner = ReadServiceValue(path, "runner");
  if (!path.empty())
    AppendBlankSeparated(platform::GetPrivateProfileString("service", "origins", "", path), &settings.origins);
  return settings;
}

AccessPassword::AccessPassword(const std::string& setting) {
  if (setting.empty()) {
    kind_ = Kind::kEmpty;
    return;
  }
  const std::string_view text(setting);
  // The search starts behind the prefix, whose own '$' would otherwise be found. In
  // "sha256$ab12$..." it gives 11, so the salt is the 4 digits from 7 and the digest starts at 12.
  const size_t dollar = text.find('$', kHashPrefix.size());
  if (text.substr(0, kHashPrefix.size()) == kHashPrefix && dollar != std::string_view::npos) {
    auto salt = FromHex(text.substr(kHashPrefix.size(), dollar - kHashPrefix.size()));
    const auto digest = FromHex(text.substr(dollar + 1));
    // Both parts must decode, the salt to at least one byte and the digest to exactly 32;
    // otherwise control falls through to the trace and kind_ is left as it was.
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
  // A failed Digest ends the test before the comparison, so it counts as no match. CRYPTO_memcmp
  // takes the same time wherever the bytes differ.
  const bool same =
      Digest(salt_, candidate, &digest) && CRYPTO_memcmp(digest.data(), digest_.data(), digest.size()) == 0;
  // Unlike a plain memset, this is not optimized away for a buffer about to go out of scope.
  OPENSSL_cleanse(digest.data(), digest.size());
  return same;
}

// Gives 104 characters: 7 of prefix, 32 of salt, the '$' and 64 of digest. An empty result means
// OpenSSL failed and must not be stored, since an empty setting accepts the empty password.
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
