// Whether the process can still map memory.
#pragma once

#include <cstdint>

namespace platform {

/// True when `bytes` more of address space fit under the process's limit on
/// it (RLIMIT_AS; always true without one), counting what the heap holds
/// free as there to be had. A new stream is refused while it
/// would leave too little for the rest: past the limit every allocation
/// fails, and libraries that cannot handle that (the SOAP runtime among
/// them) would end the process. Standard and POSIX headers and the C
/// library's malloc.h only: the engine plug-in compiles it too.
bool AddressSpaceAvailable(uint64_t bytes);

}  // namespace platform
