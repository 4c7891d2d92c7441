/*
 * Turns raw download figures into what the dialog shows.
 */
#include <cstdio>

#include "update/Prompt.h"

std::string SpeedText(uint32_t bytesPerSecond) {
  // For example, 200 gives 1600 and "1.56 kb/s", while 536870912 wraps to 0 and "0 b/s".
  const uint32_t v = bytesPerSecond * 8u;  // wraps like the 32-bit value it is
  char text[32];
  if (v < 1024u)
    std::snprintf(text, sizeof text, "%d b/s", static_cast<int>(v));
  else if (v < 1048576u)
    std::snprintf(text, sizeof text, "%.02f kb/s", v / 1024.0);
  else if (v < 1073741824u)
    std::snprintf(text, sizeof text, "%.02f mb/s", v / 1048576.0);
  else
    std::snprintf(text, sizeof text, "%.02f gb/s", v / 1073741824.0);
  return text;
}

int ProgressPosition(double progress) {
  const double percent = progress * 100.0;
  // Negated because comparisons with NaN are false, and casting NaN to int is undefined.
  if (!(percent > 0.0)) return 0;  // also NaN
  if (percent >= 100.0) return 100;
  return static_cast<int>(percent);
}
