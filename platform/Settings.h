// The service's settings: where they live and the values it reads at start.
//
// All of them come from one INI file that the service only reads. Texts are
// 8-bit, in the ANSI code page, as the file holds them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

/// Full path of zentocx.ini in the common application-data folder; its two
/// folders are created when missing (failures ignored), the file is not.
/// Empty when there is no common application-data folder.
std::string GetIniPath();

/// True when the file at `path` exists and its mode lets its group or other
/// users read it (a password hash in it could then be guessed at offline).
bool FileReadableByOthers(const std::string& path);

/// The update URL checked at start ("url" in section "update"), at most 259
/// characters of it; empty when the file or the key is missing.
std::string ReadUpdateUrl();

/// The origins update runs may fetch from: the update URL (as ReadUpdateUrl
/// reads it), then each entry of "allow" in section "update", a list of URL
/// prefixes separated by blanks (a URL never holds one). Empty entries are
/// dropped; no file, no entries.
std::vector<std::string> ReadUpdateOrigins();

/// Section "service" of the INI file, with the defaults filled in.
struct ServiceSettings {
  std::string password;    // stored form for AccessPassword; empty: only an empty password passes
  std::string signer;      // publisher a package's signing certificate must name; empty: none passes
  std::string stun;        // STUN/tracker address handed to the engine for downloads
  std::string truststore;  // CA bundle for package signatures
  std::string runner;      // program that opens downloaded packages; empty: the package runs itself
  // Web origins ("scheme://host[:port]") whose pages may call the SOAP port,
  // blank-separated in "origins"; empty: every page may, as always.
  std::vector<std::string> origins;
};
ServiceSettings ReadServiceSettings();
