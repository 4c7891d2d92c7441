// The private folders the instances cache into, and what dead processes
// left of theirs.
#pragma once

#include <string>

namespace p2pcore {

/// Where the folders go: $TMPDIR, else /tmp.
std::string CacheRoot();

/// A new folder of this process's own under `root` (0700), named
/// "zentstream-http-<pid>-XXXXXX" so that a later process can tell whose it
/// is; empty when none can be made.
std::string MakeCacheFolder(const std::string& root);

/// Removes the folders of that name under `root` that are ours (the
/// effective user's) and whose process no longer runs: what a killed
/// process left. Links are never followed: one inside such a folder goes
/// as a link, one bearing such a name is not ours and stays. Runs once when
/// the library is loaded; callable again at any time.
void RemoveLeftovers(const std::string& root);

}  // namespace p2pcore
