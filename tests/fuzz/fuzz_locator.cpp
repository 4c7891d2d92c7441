// Any UTF-16 text as a package locator: parsing never crashes, and a parse
// that succeeds gives consistent fields.
#include <cstdint>
#include <cstring>
#include <string>

#include "update/LocatorInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string text(size / 2, u'\0');
  std::memcpy(text.data(), data, text.size() * 2);
  LocatorInfo info(u"zentmsd", text);
  if (info.IsComplete() && info.Kind() == LocatorKind::kUnparsed) __builtin_trap();
  LocatorInfo copy = info;
  copy.ParseLocator(text + u"|x");
  return 0;
}
