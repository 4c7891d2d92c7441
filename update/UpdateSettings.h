// What the updater reads in the service's settings file: the update URL and
// the origins runs may fetch from (section "update"), and the signer, trust
// store, runner and STUN address (section "service"). Read at each call;
// the file is only read. Texts are 8-bit, in the ANSI code page, as the file
// holds them.
#pragma once

#include <string>
#include <vector>

/// The update URL checked at start ("url" in section "update"), at most 259
/// characters of it; empty when the file or the key is missing.
std::string ReadUpdateUrl();

/// The origins update runs may fetch from: the update URL (as ReadUpdateUrl
/// reads it), then each entry of "allow" in section "update", a list of URL
/// prefixes separated by blanks (a URL never holds one). Empty entries are
/// dropped; no file, no entries.
std::vector<std::string> ReadUpdateOrigins();

/// The updater's values in section "service", with the defaults filled in.
struct UpdateSettings {
  std::string signer;      // publisher a package's signing certificate must name; empty: none passes
  std::string stun;        // STUN/tracker address handed to the engine for downloads
  std::string truststore;  // CA bundle for package signatures
  std::string runner;      // program that opens downloaded packages; empty: the package runs itself
};
UpdateSettings ReadUpdateSettings();
