// Local files as sources, from the folders the machine's owner names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace p2pcore {

/// Whether `url` names a local file: a file: URL, in any case.
bool IsFileUrl(const std::string& url);

/// Opens the regular file a file: URL names (read-only, close-on-exec) when,
/// with every link and ".." resolved, it lies inside one of the `media`
/// folders; -1 otherwise, whatever the reason, so that a caller learns
/// nothing of files outside them. The resolved path is then opened from the
/// media folder down one name at a time without following links, so a link
/// put in its way after the check is refused rather than followed.
int OpenMediaFile(const std::string& url, const std::vector<std::string>& media, uint64_t* size);

}  // namespace p2pcore
