// The commands of zentstream-ctl, each run through whichever backend the
// run chose. Main thread only.
#pragma once

#include <string>
#include <vector>

#include "ctl/Backend.h"

namespace ctl {

extern const char kUsage[];

// Runs `command` with `args`; a usage error for a command it does not know.
Status Run(Backend& backend, const std::string& command, const std::vector<std::string>& args);

}  // namespace ctl
