// The machine-wide settings folder and the reader of private-profile (INI)
// strings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

/// The common application-data folder: the first absolute entry of
/// $XDG_CONFIG_DIRS (relative entries are ignored), /etc/xdg when there is
/// none. Never created here: nullopt when it is not an existing folder.
std::optional<std::string> GetCommonAppDataFolder();

/// The value of `key` in `section` of the INI file at `path`; nullopt when the
/// file, the section or the key is missing. The file is read as 8-bit text.
///
/// Section and key names compare ignoring ASCII case. Only the first section
/// of a name counts, and in it the first line of the key. Blanks around
/// names and values are dropped, and so are quotes (' or ") that enclose a
/// whole value. Lines may end in "\r\n"; lines starting with ';' and lines
/// without '=' are skipped, and so are keys before the first section.
std::optional<std::string> FindPrivateProfileString(std::string_view section, std::string_view key,
                                                    const std::string& path);

/// As FindPrivateProfileString, with `defaultValue` for anything missing.
std::string GetPrivateProfileString(std::string_view section, std::string_view key, std::string_view defaultValue,
                                    const std::string& path);

}  // namespace platform
