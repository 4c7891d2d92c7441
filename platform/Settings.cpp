#include "platform/Settings.h"

#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/CodePage.h"
#include "platform/Ini.h"
#include "platform/Profile.h"

namespace {

// The update URL goes into a 260-character buffer with room for its zero.
constexpr size_t kUpdateUrlCapacity = 259;

// Given to the engine for downloads when the installation names none.
constexpr char kDefaultStun[] = "stun.l.google.com:19302";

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
    std::filesystem::create_directory(path, ignored);
  }
  return path + "/zentocx.ini";
}

bool FileReadableByOthers(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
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
    const size_t end = std::min(list.find_first_of(" \t", start), list.size());
    entries->push_back(list.substr(start, end - start));
    at = end;
  }
}

}  // namespace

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
    settings.truststore = fromEnvironment && *fromEnvironment ? fromEnvironment : X509_get_default_cert_file();
  }
  settings.runner = ReadServiceValue(path, "runner");
  if (!path.empty())
    AppendBlankSeparated(platform::GetPrivateProfileString("service", "origins", "", path), &settings.origins);
  return settings;
}
