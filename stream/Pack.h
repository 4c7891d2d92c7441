// The packed property list: a byte block that carries channel properties from
// a caller to the stream object.
//
// Layout, little-endian, no padding: a 32-bit pair count, then per pair a
// 16-bit name length, the name, a 16-bit value length, the value. Bytes after
// the last pair are ignored. Names and values are bytes, not text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stream/BlockBuffer.h"
#include "zentstream/p2pcore.h"

/// Failure of the writer or the reader; never leaves the stream layer.
class base_pack_error : public std::runtime_error {
 public:
  explicit base_pack_error(const char* message) : std::runtime_error(message) {}
};

class pack_error : public base_pack_error {
 public:
  using base_pack_error::base_pack_error;
};

class unpack_error : public base_pack_error {
 public:
  using base_pack_error::base_pack_error;
};

/// Writer that appends fields to a BlockBuffer it does not own. A failed push
/// throws pack_error and appends nothing.
class Pack {
 public:
  // Appends `reserve` zero bytes first; throws pack_error when they do not fit.
  explicit Pack(BlockBuffer& buffer, size_t reserve = 0);

  void push_uint32(uint32_t value);
  // Writes a 16-bit length and the bytes; throws for more than 65,535 bytes.
  void push_varstr(const void* bytes, size_t length);

 private:
  BlockBuffer& buffer_;
};

/// Read-only cursor over bytes owned by the caller, which must outlive it.
/// Nothing is copied; a pop past the end throws unpack_error and leaves the
/// cursor where it was. A null pointer reads as no bytes.
class Unpack {
 public:
  Unpack(const void* data, size_t size) : cur_(static_cast<const char*>(data)), left_(data ? size : 0) {}

  uint16_t pop_uint16();
  uint32_t pop_uint32();
  // The next `n` bytes, in place.
  const char* pop_fetch_ptr(size_t n);

  size_t remaining() const { return left_; }

 private:
  const char* cur_;
  size_t left_;
};

/// Name and value pairs in the order they are to be written.
using PropertyPairs = std::vector<std::pair<std::string_view, std::string_view>>;

/// Packs `pairs` into `out`, replacing what it held. Each name and value ends
/// at its first NUL. False, with `out` left empty, when a string is longer
/// than 65,535 bytes or the block would pass the buffer limit.
bool PackPropertyList(const PropertyPairs& pairs, BlockBuffer& out);

/// Unpacks a block into a map. A null or empty block gives an empty map, as
/// does a malformed one: a cut block yields none of its pairs. Pairs with an
/// empty name are skipped; a repeated name keeps its last value.
zentcore::PropertyMap UnpackPropertyList(const void* data, uint32_t size);
