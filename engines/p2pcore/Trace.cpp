/*
 * Looks up its target in the environment on each call, and returns before formatting anything when
 * there is none.
 */
#include "Trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace p2pcore {

void Trace(const char* format, ...) {
  const char* target = std::getenv("ZENTSTREAM_TRACE");
  if (!target || !*target) return;
  char line[1024];
  std::va_list args;
  va_start(args, format);
  // Text past 1023 characters is cut off to fit the buffer.
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  const bool console = std::strcmp(target, "-") == 0;
  std::FILE* out = console ? stderr : std::fopen(target, "ae");
  if (!out) return;
  std::fprintf(out, "[p2pcore] %s\n", line);
  if (!console) std::fclose(out);
}

}  // namespace p2pcore
