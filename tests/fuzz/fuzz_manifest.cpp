// Any bytes as an update manifest body, as the engine would hand them over.
#include <cstdint>
#include <vector>

#include "update/Update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // With and without the byte-order mark, so the parser sees the body too.
  std::vector<char> body(data, data + size);
  CUpdate::Manifest manifest;
  CUpdate::ParseManifest(body.data(), body.size(), &manifest);
  body.insert(body.begin(), {'\xEF', '\xBB', '\xBF'});
  if (CUpdate::ParseManifest(body.data(), body.size(), &manifest))
    CUpdate::IsNewer(manifest.setupVersion, CUpdate::InstalledVersion());
  return 0;
}
