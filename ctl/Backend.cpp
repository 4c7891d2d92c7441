/*
 * Builds the refusal texts the backends share, as Status values with kExitCallFailed, and formats
 * an HRESULT for messages.
 */
#include "ctl/Backend.h"

#include <cstdio>

namespace ctl {

Status PlayStateRefused(uint32_t state) {
  return Fail(kExitCallFailed, "the service refused play state " + std::to_string(state) +
                                   " (it knows 1 playing, 2 buffering, 3 paused)");
}

Status UrlRefused(const std::string& url) {
  return Fail(kExitCallFailed, "the service refused " + url + ": not a URL, or outside its update origins");
}

std::string Hex(HRESULT hr) {
  char text[16];
  // Going through unsigned shows the raw bits: E_ACCESSDENIED prints as 0x80070005.
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

}  // namespace ctl
