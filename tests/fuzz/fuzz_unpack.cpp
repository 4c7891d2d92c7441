// Feeds arbitrary bytes to the property-list reader. Besides not crashing, the
// reader must agree with storing each pair in turn, and what it returns must
// pack and unpack to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "stream/BlockBuffer.h"
#include "stream/Pack.h"

namespace {

zentcore::PropertyMap StoreInTurn(const uint8_t* data, size_t size) {
  zentcore::PropertyMap map;
  if (size == 0) return map;
  try {
    Unpack unpack(data, size);
    for (uint32_t count = unpack.pop_uint32(); count > 0; --count) {
      const uint16_t nameLen = unpack.pop_uint16();
      const char* name = unpack.pop_fetch_ptr(nameLen);
      const uint16_t valueLen = unpack.pop_uint16();
      const char* value = unpack.pop_fetch_ptr(valueLen);
      if (nameLen) map[std::string(name, nameLen)].assign(value, valueLen);
    }
  } catch (const unpack_error&) {
    map.clear();
  }
  return map;
}

// Reads the input as a script of pops: each 16-bit word picks the next pop and
// a fetch length, so every path through the cursor gets bounds-checked.
void PopScript(const uint8_t* data, size_t size) {
  Unpack unpack(data, size);
  volatile uint8_t sink = 0;
  try {
    for (;;) {
      const uint16_t op = unpack.pop_uint16();
      switch (op % 3) {
        case 0: sink = sink + static_cast<uint8_t>(unpack.pop_uint16()); break;
        case 1: sink = sink + static_cast<uint8_t>(unpack.pop_uint32()); break;
        default: {
          const size_t n = op >> 2;
          const char* p = unpack.pop_fetch_ptr(n);
          if (n) sink = sink + static_cast<uint8_t>(p[0] ^ p[n - 1]);
        }
      }
    }
  } catch (const unpack_error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > UINT32_MAX) return 0;
  const zentcore::PropertyMap map = UnpackPropertyList(data, static_cast<uint32_t>(size));
  if (map != StoreInTurn(data, size)) std::abort();
  if (map.count(std::string())) std::abort();

  // The map is never larger than its block, so it always packs; only names
  // and values free of NUL, where the writer stops, come back whole.
  const PropertyPairs pairs(map.begin(), map.end());
  bool plain = true;
  for (const auto& [name, value] : map) {
    plain = plain && name.find('\0') == std::string::npos && value.find('\0') == std::string::npos;
  }
  BlockBuffer block;
  if (PackPropertyList(pairs, block)) {
    if (plain && UnpackPropertyList(block.data(), static_cast<uint32_t>(block.size())) != map) std::abort();
  } else if (size <= BlockBuffer::kMaxBytes) {
    std::abort();
  }

  PopScript(data, size);
  return 0;
}
