/*
 * Fills the SOAP settings from the ini file's service section; without a path, both fields come
 * back empty.
 */
#include "soap/SoapSettings.h"

#include "platform/Profile.h"
#include "platform/Settings.h"

SoapSettings ReadSoapSettings() {
  const std::string path = GetIniPath();
  SoapSettings settings;
  if (path.empty()) return settings;
  settings.password = platform::GetPrivateProfileString("service", "password", "", path);
  AppendBlankSeparated(platform::GetPrivateProfileString("service", "origins", "", path), &settings.origins);
  return settings;
}
