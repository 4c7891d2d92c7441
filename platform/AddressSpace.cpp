#include "platform/AddressSpace.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

namespace platform {

bool AddressSpaceAvailable(uint64_t bytes) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  // The first figure of statm is the whole mapped size, in pages.
  unsigned long long pages = 0;
  std::FILE* statm = std::fopen("/proc/self/statm", "re");
  if (!statm) return true;  // nothing to judge by: the allocations say it themselves
  const bool read = std::fscanf(statm, "%llu", &pages) == 1;
  std::fclose(statm);
  if (!read) return true;
  const uint64_t mapped = pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  // What the heap holds free is mapped yet there to be had: after a peak of
  // streams their memory serves the next ones without a new mapping.
  const uint64_t spare = ::mallinfo2().fordblks;
  const uint64_t used = mapped > spare ? mapped - spare : 0;
  const uint64_t most = limit.rlim_cur;
  return used <= most && bytes <= most - used;
}

}  // namespace platform
