// The service's settings file: where it lives, and the pieces every layer
// reads its own settings with. Which values the service reads there belongs
// to the layer that uses them (update/UpdateSettings.h, soap/SoapSettings.h).
#pragma once

#include <string>
#include <vector>

/// Full path of zentocx.ini in the common application-data folder; its two
/// folders are created when missing (failures ignored), the file is not.
/// Empty when there is no common application-data folder.
std::string GetIniPath();

/// True when the file at `path` exists and its mode lets its group or other
/// users read it (a password hash in it could then be guessed at offline).
bool FileReadableByOthers(const std::string& path);

/// Appends the entries of a setting that lists them separated by blanks;
/// empty entries are dropped.
void AppendBlankSeparated(const std::string& list, std::vector<std::string>* entries);
