#include "stream/Pack.h"

#include <algorithm>
#include <cstring>
#include <tuple>

namespace {

constexpr size_t kMaxVarstr = 0xFFFF;

// Byte-wise so the wire stays little-endian on any host; compilers fold these
// into single loads and stores where the host agrees.
inline void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

inline void PutLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

inline uint16_t GetLe16(const char* s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s);
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

inline uint32_t GetLe32(const char* s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s);
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

std::string_view UpToNul(std::string_view s) { return s.substr(0, s.find('\0')); }

}  // namespace

Pack::Pack(BlockBuffer& buffer, size_t reserve) : buffer_(buffer) {
  if (!buffer_.AppendZeros(reserve)) throw pack_error("resize error");
}

void Pack::push_uint32(uint32_t value) {
  uint8_t bytes[4];
  PutLe32(bytes, value);
  if (!buffer_.Append(bytes, sizeof bytes)) throw pack_error("append error");
}

void Pack::push_varstr(const void* bytes, size_t length) {
  if (length > kMaxVarstr) throw pack_error("push_varstr: varstr too big");
  uint8_t prefix[2];
  PutLe16(prefix, static_cast<uint16_t>(length));
  // Room for both parts first, so a failure leaves no stray length behind.
  if (!buffer_.Reserve(sizeof prefix + length)) throw pack_error("append error");
  buffer_.Append(prefix, sizeof prefix);
  buffer_.Append(bytes, length);
}

uint16_t Unpack::pop_uint16() {
  if (left_ < 2) throw unpack_error("pop_uint16: not enough data");
  const uint16_t v = GetLe16(cur_);
  cur_ += 2;
  left_ -= 2;
  return v;
}

uint32_t Unpack::pop_uint32() {
  if (left_ < 4) throw unpack_error("pop_uint32: not enough data");
  const uint32_t v = GetLe32(cur_);
  cur_ += 4;
  left_ -= 4;
  return v;
}

const char* Unpack::pop_fetch_ptr(size_t n) {
  if (left_ < n) throw unpack_error("pop_fetch_ptr: not enough data");
  const char* p = cur_;
  cur_ += n;
  left_ -= n;
  return p;
}

bool PackPropertyList(const PropertyPairs& pairs, BlockBuffer& out) {
  out.Clear();
  // One allocation for the whole block instead of one per block crossed; if
  // it cannot be had, the pushes below fail at the same point they would have.
  size_t total = 4;
  for (const auto& [name, value] : pairs) total += 4 + UpToNul(name).size() + UpToNul(value).size();
  out.Reserve(total);
  try {
    Pack pack(out);
    pack.push_uint32(static_cast<uint32_t>(pairs.size()));
    for (const auto& [name, value] : pairs) {
      const std::string_view n = UpToNul(name);
      const std::string_view v = UpToNul(value);
      pack.push_varstr(n.data(), n.size());
      pack.push_varstr(v.data(), v.size());
    }
  } catch (const pack_error&) {
    out.Clear();
    return false;
  }
  return true;
}

namespace {

// One pair of a block being read, with the first 16 bytes of its name as two
// big-endian numbers (zero-padded), so most name comparisons are two integer
// comparisons instead of a memcmp.
struct PairRef {
  uint64_t head0;
  uint64_t head1;
  const char* name;
  const char* value;
  uint16_t nameLen;
  uint16_t valueLen;
  uint32_t index;
};

constexpr size_t kHeadBytes = 16;

inline uint64_t LoadBe64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

PairRef MakePairRef(const char* name, uint16_t nameLen, const char* value, uint16_t valueLen, uint32_t index) {
  uint8_t head[kHeadBytes] = {};
  std::memcpy(head, name, std::min<size_t>(nameLen, kHeadBytes));
  return {LoadBe64(head), LoadBe64(head + 8), name, value, nameLen, valueLen, index};
}

// Orders names as std::string does. The zero padding of a name that ended
// never sorts it after a name that goes on; equal heads fall through to the
// rest of the names and then to their lengths.
int CompareNames(const PairRef& a, const PairRef& b) {
  if (a.head0 != b.head0) return a.head0 < b.head0 ? -1 : 1;
  if (a.head1 != b.head1) return a.head1 < b.head1 ? -1 : 1;
  if (a.nameLen > kHeadBytes && b.nameLen > kHeadBytes) {
    const size_t tail = std::min(a.nameLen, b.nameLen) - kHeadBytes;
    if (const int c = std::memcmp(a.name + kHeadBytes, b.name + kHeadBytes, tail)) return c;
  }
  return static_cast<int>(a.nameLen) - static_cast<int>(b.nameLen);
}

// Reads every pair with a name into `pairs`; false when the block is cut.
bool ReadPairs(const void* data, uint32_t size, std::vector<PairRef>& pairs) {
  try {
    Unpack unpack(data, size);
    const uint32_t count = unpack.pop_uint32();
    // Every stored pair takes at least five bytes, whatever the count claims.
    pairs.reserve(std::min<size_t>(count, unpack.remaining() / 5));
    for (uint32_t i = 0; i < count; ++i) {
      const uint16_t nameLen = unpack.pop_uint16();
      const char* name = unpack.pop_fetch_ptr(nameLen);
      const uint16_t valueLen = unpack.pop_uint16();
      const char* value = unpack.pop_fetch_ptr(valueLen);
      if (nameLen) pairs.push_back(MakePairRef(name, nameLen, value, valueLen, i));
    }
  } catch (const unpack_error&) {
    return false;
  }
  return true;
}

// Sorted, the pairs go in at the map's end, one comparison each instead of a
// search. Among equal names the latest sorts first and is the one kept.
void BuildMap(std::vector<PairRef>& pairs, zentcore::PropertyMap& map) {
  std::sort(pairs.begin(), pairs.end(), [](const PairRef& a, const PairRef& b) {
    const int c = CompareNames(a, b);
    return c != 0 ? c < 0 : a.index > b.index;
  });
  const PairRef* previous = nullptr;
  for (const PairRef& p : pairs) {
    if (previous && CompareNames(*previous, p) == 0) continue;
    map.emplace_hint(map.end(), std::piecewise_construct, std::forward_as_tuple(p.name, p.nameLen),
                     std::forward_as_tuple(p.value, p.valueLen));
    previous = &p;
  }
}

// Lists up to this many pairs reuse their thread's scratch list.
constexpr size_t kKeptScratchPairs = 1024;

}  // namespace

// The whole block is read before the map is touched, so a cut block costs no
// map nodes.
zentcore::PropertyMap UnpackPropertyList(const void* data, uint32_t size) {
  zentcore::PropertyMap map;
  if (!data || size == 0) return map;
  // Kept between calls: a fresh list each time makes the allocator merge the
  // map blocks freed since, about a quarter of the time of a whole read.
  thread_local std::vector<PairRef> scratch;
  scratch.clear();
  if (ReadPairs(data, size, scratch)) BuildMap(scratch, map);
  if (scratch.capacity() > kKeptScratchPairs) std::vector<PairRef>().swap(scratch);
  return map;
}
