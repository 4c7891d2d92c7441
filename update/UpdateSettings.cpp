/*
 * Reads the updater's settings from the ini file that GetIniPath names: the update URL and allowed
 * origins from its "update" section, the rest from "service". Nothing is kept between calls.
 * Without an ini path the URL and origins come back empty, while the STUN address and trust store
 * still get their defaults.
 */
#include "update/UpdateSettings.h"

#include <openssl/x509.h>

#include <cstdlib>
#include <string_view>
#include <utility>

#include "platform/CodePage.h"
#include "platform/Ini.h"
#include "platform/Profile.h"
#include "platform/Settings.h"

namespace {

// The update URL goes into a 260-character buffer with room for its zero.
constexpr size_t kUpdateUrlCapacity = 259;

// Given to the engine for downloads when the installation names none.
constexpr char kDefaultStun[] = "stun.l.google.com:19302";

std::string ReadServiceValue(const std::string& path, const char* key) {
  return path.empty() ? std::string() : platform::GetPrivateProfileString("service", key, "", path);
}

}  // namespace

std::string ReadUpdateUrl() {
  const std::string path = GetIniPath();
  if (path.empty()) return {};
  const util::CIni ini(platform::AnsiToWide(path).c_str());
  char16_t url[kUpdateUrlCapacity + 1];
  const size_t length = ini.GetString(u"update", u"url", url, kUpdateUrlCapacity, u"");
  // Built from the returned length, so the text is not searched for its end.
  return platform::WideToAnsi(std::u16string_view(url, length));
}

std::vector<std::string> ReadUpdateOrigins() {
  std::vector<std::string> origins;
  // The configured URL is itself an allowed origin, so it needs no entry under "allow".
  if (std::string url = ReadUpdateUrl(); !url.empty()) origins.push_back(std::move(url));
  const std::string path = GetIniPath();
  if (path.empty()) return origins;
  AppendBlankSeparated(platform::GetPrivateProfileString("update", "allow", "", path), &origins);
  return origins;
}

UpdateSettings ReadUpdateSettings() {
  const std::string path = GetIniPath();
  UpdateSettings settings;
  // Unlike stun and truststore, signer and runner have no default and stay empty when not
  // configured.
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
  return settings;
}
