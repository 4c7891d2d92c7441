// Running another program and waiting for it (the shell's "open" and wait).
#pragma once

#include <string>
#include <vector>

namespace platform {

/// Spawns `program` with `args` (standard input from /dev/null), waits for it
/// without a time limit and returns its exit status; -1 when it could not be
/// started or did not exit normally.
int RunAndWait(const std::string& program, const std::vector<std::string>& args);

}  // namespace platform
