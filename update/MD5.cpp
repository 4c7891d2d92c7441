#include "update/MD5.h"

#include <cstring>
#include <stdexcept>

namespace {

// Whole words of the message, however the caller's bytes are aligned; one
// unaligned load where the host is little-endian.
inline uint32_t LoadLittleEndian(const uint8_t* p) {
  uint32_t word;
  std::memcpy(&word, p, sizeof word);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  word = __builtin_bswap32(word);
#endif
  return word;
}

inline void StoreLittleEndian(uint32_t word, uint8_t* p) {
  p[0] = static_cast<uint8_t>(word);
  p[1] = static_cast<uint8_t>(word >> 8);
  p[2] = static_cast<uint8_t>(word >> 16);
  p[3] = static_cast<uint8_t>(word >> 24);
}

inline uint32_t RotateLeft(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// The four round steps. Each step's chain of dependencies runs through `b`,
// the previous step's result, so the terms that do not need it (the message
// word, the constant, and in G the half that reads only c and d) are added
// to `a` first, leaving as few operations as possible after `b` is known.
inline void StepF(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t t, int s) {
  a += x + t;
  a += d ^ (b & (c ^ d));
  a = b + RotateLeft(a, s);
}

// (b & d) | (c & ~d) has no bit set in both halves, so it can be added in two.
inline void StepG(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t t, int s) {
  a += x + t + (c & ~d);
  a += b & d;
  a = b + RotateLeft(a, s);
}

inline void StepH(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t t, int s) {
  a += x + t;
  a += b ^ (c ^ d);
  a = b + RotateLeft(a, s);
}

inline void StepI(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t t, int s) {
  a += x + t;
  a += c ^ (b | ~d);
  a = b + RotateLeft(a, s);
}

}  // namespace

void CMD5::Reset() {
  dataAdded_ = false;
  state_[0] = 0x67452301;
  state_[1] = 0xefcdab89;
  state_[2] = 0x98badcfe;
  state_[3] = 0x10325476;
  bitCount_[0] = bitCount_[1] = 0;
  // Leaves nothing of the last input behind in the object.
  std::memset(buffer_, 0, sizeof buffer_);
}

void CMD5::AddData(const void* data, int32_t length) {
  if (length < 0) throw std::runtime_error("FileDigest ERROR: in CMD5::AddData(), Data Length should be >= 0!");
  dataAdded_ = true;
  if (length == 0) return;  // data may be null then, which memcpy must not see

  const uint8_t* input = static_cast<const uint8_t*>(data);
  const uint32_t size = static_cast<uint32_t>(length);
  const uint32_t used = (bitCount_[0] >> 3) & 0x3f;
  const uint32_t addedBits = size << 3;
  bitCount_[0] += addedBits;
  if (bitCount_[0] < addedBits) ++bitCount_[1];
  bitCount_[1] += size >> 29;

  uint32_t at = 0;
  if (used != 0) {
    const uint32_t room = 64 - used;
    if (size < room) {
      std::memcpy(buffer_ + used, input, size);
      return;
    }
    std::memcpy(buffer_ + used, input, room);
    Transform();
    at = room;
  }
  const uint32_t blocks = (size - at) / 64;
  ProcessBlocks(input + at, blocks);
  at += blocks * 64;
  std::memcpy(buffer_, input + at, size - at);
}

void CMD5::FinalDigest(uint8_t digest[kDigestBytes]) {
  if (!dataAdded_) throw std::runtime_error("FileDigest ERROR: in CMD5::FinalDigest(), No data Added before call!");

  uint32_t used = (bitCount_[0] >> 3) & 0x3f;
  buffer_[used++] = 0x80;
  if (used > 56) {  // no room left for the bit count in this block
    std::memset(buffer_ + used, 0, 64 - used);
    Transform();
    used = 0;
  }
  std::memset(buffer_ + used, 0, 56 - used);
  StoreLittleEndian(bitCount_[0], buffer_ + 56);
  StoreLittleEndian(bitCount_[1], buffer_ + 60);
  Transform();

  for (int i = 0; i < 4; ++i) StoreLittleEndian(state_[i], digest + 4 * i);
  Reset();
}

void CMD5::Transform() { ProcessBlocks(buffer_, 1); }

void CMD5::ProcessBlocks(const uint8_t* data, uint64_t blocks) {
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  for (; blocks != 0; --blocks, data += 64) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = LoadLittleEndian(data + 4 * i);
    const uint32_t aa = a, bb = b, cc = c, dd = d;

    StepF(a, b, c, d, x[0], 0xd76aa478, 7);
    StepF(d, a, b, c, x[1], 0xe8c7b756, 12);
    StepF(c, d, a, b, x[2], 0x242070db, 17);
    StepF(b, c, d, a, x[3], 0xc1bdceee, 22);
    StepF(a, b, c, d, x[4], 0xf57c0faf, 7);
    StepF(d, a, b, c, x[5], 0x4787c62a, 12);
    StepF(c, d, a, b, x[6], 0xa8304613, 17);
    StepF(b, c, d, a, x[7], 0xfd469501, 22);
    StepF(a, b, c, d, x[8], 0x698098d8, 7);
    StepF(d, a, b, c, x[9], 0x8b44f7af, 12);
    StepF(c, d, a, b, x[10], 0xffff5bb1, 17);
    StepF(b, c, d, a, x[11], 0x895cd7be, 22);
    StepF(a, b, c, d, x[12], 0x6b901122, 7);
    StepF(d, a, b, c, x[13], 0xfd987193, 12);
    StepF(c, d, a, b, x[14], 0xa679438e, 17);
    StepF(b, c, d, a, x[15], 0x49b40821, 22);

    StepG(a, b, c, d, x[1], 0xf61e2562, 5);
    StepG(d, a, b, c, x[6], 0xc040b340, 9);
    StepG(c, d, a, b, x[11], 0x265e5a51, 14);
    StepG(b, c, d, a, x[0], 0xe9b6c7aa, 20);
    StepG(a, b, c, d, x[5], 0xd62f105d, 5);
    StepG(d, a, b, c, x[10], 0x02441453, 9);
    StepG(c, d, a, b, x[15], 0xd8a1e681, 14);
    StepG(b, c, d, a, x[4], 0xe7d3fbc8, 20);
    StepG(a, b, c, d, x[9], 0x21e1cde6, 5);
    StepG(d, a, b, c, x[14], 0xc33707d6, 9);
    StepG(c, d, a, b, x[3], 0xf4d50d87, 14);
    StepG(b, c, d, a, x[8], 0x455a14ed, 20);
    StepG(a, b, c, d, x[13], 0xa9e3e905, 5);
    StepG(d, a, b, c, x[2], 0xfcefa3f8, 9);
    StepG(c, d, a, b, x[7], 0x676f02d9, 14);
    StepG(b, c, d, a, x[12], 0x8d2a4c8a, 20);

    StepH(a, b, c, d, x[5], 0xfffa3942, 4);
    StepH(d, a, b, c, x[8], 0x8771f681, 11);
    StepH(c, d, a, b, x[11], 0x6d9d6122, 16);
    StepH(b, c, d, a, x[14], 0xfde5380c, 23);
    StepH(a, b, c, d, x[1], 0xa4beea44, 4);
    StepH(d, a, b, c, x[4], 0x4bdecfa9, 11);
    StepH(c, d, a, b, x[7], 0xf6bb4b60, 16);
    StepH(b, c, d, a, x[10], 0xbebfbc70, 23);
    StepH(a, b, c, d, x[13], 0x289b7ec6, 4);
    StepH(d, a, b, c, x[0], 0xeaa127fa, 11);
    StepH(c, d, a, b, x[3], 0xd4ef3085, 16);
    StepH(b, c, d, a, x[6], 0x04881d05, 23);
    StepH(a, b, c, d, x[9], 0xd9d4d039, 4);
    StepH(d, a, b, c, x[12], 0xe6db99e5, 11);
    StepH(c, d, a, b, x[15], 0x1fa27cf8, 16);
    StepH(b, c, d, a, x[2], 0xc4ac5665, 23);

    StepI(a, b, c, d, x[0], 0xf4292244, 6);
    StepI(d, a, b, c, x[7], 0x432aff97, 10);
    StepI(c, d, a, b, x[14], 0xab9423a7, 15);
    StepI(b, c, d, a, x[5], 0xfc93a039, 21);
    StepI(a, b, c, d, x[12], 0x655b59c3, 6);
    StepI(d, a, b, c, x[3], 0x8f0ccc92, 10);
    StepI(c, d, a, b, x[10], 0xffeff47d, 15);
    StepI(b, c, d, a, x[1], 0x85845dd1, 21);
    StepI(a, b, c, d, x[8], 0x6fa87e4f, 6);
    StepI(d, a, b, c, x[15], 0xfe2ce6e0, 10);
    StepI(c, d, a, b, x[6], 0xa3014314, 15);
    StepI(b, c, d, a, x[13], 0x4e0811a1, 21);
    StepI(a, b, c, d, x[4], 0xf7537e82, 6);
    StepI(d, a, b, c, x[11], 0xbd3af235, 10);
    StepI(c, d, a, b, x[2], 0x2ad7d2bb, 15);
    StepI(b, c, d, a, x[9], 0xeb86d391, 21);

    a += aa;
    b += bb;
    c += cc;
    d += dd;
  }
  state_[0] = a;
  state_[1] = b;
  state_[2] = c;
  state_[3] = d;
}
