// Whether the process can still open descriptors.
#pragma once

namespace platform {

/// True when `count` more descriptors can be opened now. libevent ends the
/// process when it cannot make an event base's internal pair, so a base is
/// made only after this said yes; a new stream is refused while it would
/// leave too few for the rest. Standard and POSIX headers only: the engine
/// plug-in compiles it too.
bool DescriptorsAvailable(int count);

}  // namespace platform
