// What the SOAP door reads in section "service" of the service's settings
// file: the access password and the web origins whose pages may call it.
// Read at each call; the file is only read.
#pragma once

#include <string>
#include <vector>

struct SoapSettings {
  std::string password;  // stored form for AccessPassword; empty: only an empty password passes
  // Web origins ("scheme://host[:port]") whose pages may call the SOAP port,
  // blank-separated in "origins"; empty: every page may, as always.
  std::vector<std::string> origins;
};
SoapSettings ReadSoapSettings();
