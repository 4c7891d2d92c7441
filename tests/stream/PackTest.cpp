#include "stream/Pack.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "stream/BlockBuffer.h"

namespace {

using Bytes = std::vector<uint8_t>;
using zentcore::PropertyMap;

static_assert(std::is_base_of_v<std::runtime_error, base_pack_error>);
static_assert(std::is_base_of_v<base_pack_error, pack_error>);
static_assert(std::is_base_of_v<base_pack_error, unpack_error>);
static_assert(!std::is_copy_constructible_v<BlockBuffer>);
static_assert(std::is_nothrow_move_constructible_v<BlockBuffer>);

Bytes Contents(const BlockBuffer& buffer) { return Bytes(buffer.data(), buffer.data() + buffer.size()); }

PropertyMap UnpackBytes(const Bytes& bytes) {
  return UnpackPropertyList(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// The block of `pairs`, written independently of Pack.
Bytes Encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  Bytes out;
  const auto put16 = [&](size_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  };
  put16(pairs.size());
  put16(pairs.size() >> 16);
  for (const auto& [name, value] : pairs) {
    put16(name.size());
    out.insert(out.end(), name.begin(), name.end());
    put16(value.size());
    out.insert(out.end(), value.begin(), value.end());
  }
  return out;
}

// Runs `f` and returns the message of the exception of type E it throws.
template <class E, class F>
std::string MessageOf(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<nothing thrown>";
}

// --- BlockBuffer ---

TEST(BlockBufferTest, EmptyBufferOwnsNoMemory) {
  const size_t inUse = BlockBuffer::BlocksInUse();
  BlockBuffer buffer;
  EXPECT_TRUE(buffer.Reserve(0));
  EXPECT_EQ(buffer.data(), nullptr);
  EXPECT_EQ(buffer.blocks(), 0u);
  EXPECT_EQ(BlockBuffer::BlocksInUse(), inUse);
}

TEST(BlockBufferTest, ReserveRoundsUpToWholeBlocks) {
  struct Case {
    size_t filled;
    size_t reserve;
    size_t blocks;
  };
  const Case cases[] = {
      {0, 1, 1},
      {0, 2048, 1},
      {0, 2049, 2},
      {2000, 48, 1},
      {2000, 49, 2},
      {4096, 1, 3},
      {0, BlockBuffer::kMaxBytes, BlockBuffer::kMaxBlocks},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "filled " << c.filled << " reserve " << c.reserve);
    BlockBuffer buffer;
    ASSERT_TRUE(buffer.AppendZeros(c.filled));
    ASSERT_TRUE(buffer.Reserve(c.reserve));
    EXPECT_EQ(buffer.blocks(), c.blocks);
    EXPECT_EQ(buffer.size(), c.filled);
  }
}

TEST(BlockBufferTest, GrowingKeepsTheData) {
  BlockBuffer buffer;
  Bytes expected;
  for (int i = 0; i < 5000; ++i) {
    const uint8_t byte = static_cast<uint8_t>(i * 7);
    ASSERT_TRUE(buffer.Append(&byte, 1));
    expected.push_back(byte);
  }
  EXPECT_EQ(buffer.blocks(), 3u);
  EXPECT_EQ(Contents(buffer), expected);
}

TEST(BlockBufferTest, BeyondTheBlockLimitLeavesTheBufferAsItWas) {
  struct Case {
    size_t filled;
    size_t reserve;
  };
  const Case cases[] = {
      {0, BlockBuffer::kMaxBytes + 1},
      {5, BlockBuffer::kMaxBytes - 4},
      {3000, SIZE_MAX},
      {BlockBuffer::kMaxBytes, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "filled " << c.filled << " reserve " << c.reserve);
    BlockBuffer buffer;
    ASSERT_TRUE(buffer.AppendZeros(c.filled));
    const uint8_t* data = buffer.data();
    const size_t blocks = buffer.blocks();
    const size_t inUse = BlockBuffer::BlocksInUse();

    EXPECT_FALSE(buffer.Reserve(c.reserve));
    EXPECT_FALSE(buffer.AppendZeros(c.reserve));
    EXPECT_EQ(buffer.data(), data);
    EXPECT_EQ(buffer.size(), c.filled);
    EXPECT_EQ(buffer.blocks(), blocks);
    EXPECT_EQ(BlockBuffer::BlocksInUse(), inUse);
  }
}

TEST(BlockBufferTest, ProcessCountersFollowGrowthMoveAndRelease) {
  const size_t inUse = BlockBuffer::BlocksInUse();
  {
    BlockBuffer buffer;
    ASSERT_TRUE(buffer.Reserve(1));
    EXPECT_EQ(BlockBuffer::BlocksInUse(), inUse + 1);
    // The old area is freed on growth: three blocks held, not four.
    ASSERT_TRUE(buffer.Reserve(3 * BlockBuffer::kBlockSize));
    EXPECT_EQ(BlockBuffer::BlocksInUse(), inUse + 3);

    BlockBuffer moved(std::move(buffer));
    EXPECT_EQ(BlockBuffer::BlocksInUse(), inUse + 3);
    BlockBuffer other;
    ASSERT_TRUE(other.Reserve(1));
    other = std::move(moved);
    EXPECT_EQ(other.blocks(), 3u);
    EXPECT_EQ(BlockBuffer::BlocksInUse(), inUse + 3);

    BlockBuffer big;
    ASSERT_TRUE(big.Reserve(BlockBuffer::kMaxBytes));
    EXPECT_EQ(BlockBuffer::BlocksInUse(), inUse + 3 + BlockBuffer::kMaxBlocks);
    EXPECT_GE(BlockBuffer::PeakBlocksInUse(), inUse + 3 + BlockBuffer::kMaxBlocks);
    big.Clear();
    EXPECT_EQ(big.data(), nullptr);
    EXPECT_EQ(BlockBuffer::BlocksInUse(), inUse + 3);
  }
  EXPECT_EQ(BlockBuffer::BlocksInUse(), inUse);
  EXPECT_GE(BlockBuffer::PeakBlocksInUse(), inUse + 3 + BlockBuffer::kMaxBlocks);
}

// --- Pack ---

TEST(PackTest, WritesLittleEndianFields) {
  BlockBuffer buffer;
  Pack pack(buffer, 3);
  pack.push_uint32(0x11223344);
  pack.push_varstr("xy", 2);
  pack.push_varstr("", 0);
  EXPECT_EQ(Contents(buffer), (Bytes{0, 0, 0, 0x44, 0x33, 0x22, 0x11, 2, 0, 'x', 'y', 0, 0}));
}

TEST(PackTest, LongestVarstrHasLengthFFFF) {
  const std::string value(65535, 'v');
  BlockBuffer buffer;
  ASSERT_TRUE(PackPropertyList({{"n", value}}, buffer));
  ASSERT_EQ(buffer.size(), 4u + 3u + 2u + 65535u);
  EXPECT_EQ(buffer.data()[7], 0xFF);
  EXPECT_EQ(buffer.data()[8], 0xFF);
  EXPECT_EQ(UnpackBytes(Contents(buffer)), (PropertyMap{{"n", value}}));
}

TEST(PackTest, ErrorsCarryTheirMessages) {
  const std::string tooBig(65536, 'v');
  BlockBuffer buffer;
  EXPECT_EQ(MessageOf<pack_error>([&] { Pack pack(buffer); pack.push_varstr(tooBig.data(), tooBig.size()); }),
            "push_varstr: varstr too big");
  EXPECT_EQ(MessageOf<pack_error>([&] { Pack pack(buffer, BlockBuffer::kMaxBytes + 1); }), "resize error");

  // A buffer three bytes short of the limit has room for neither field.
  BlockBuffer full;
  Pack pack(full, BlockBuffer::kMaxBytes - 3);
  EXPECT_EQ(MessageOf<pack_error>([&] { pack.push_uint32(1); }), "append error");
  EXPECT_EQ(MessageOf<pack_error>([&] { pack.push_varstr("ab", 2); }), "append error");
  EXPECT_EQ(full.size(), BlockBuffer::kMaxBytes - 3);

  const uint8_t one = 1;
  Unpack unpack(&one, 1);
  EXPECT_EQ(MessageOf<unpack_error>([&] { unpack.pop_uint16(); }), "pop_uint16: not enough data");
  EXPECT_EQ(MessageOf<unpack_error>([&] { unpack.pop_uint32(); }), "pop_uint32: not enough data");
  EXPECT_EQ(MessageOf<unpack_error>([&] { unpack.pop_fetch_ptr(2); }), "pop_fetch_ptr: not enough data");
  EXPECT_EQ(MessageOf<base_pack_error>([&] { unpack.pop_uint16(); }), "pop_uint16: not enough data");
}

TEST(PackTest, UnpackReadsInPlace) {
  const uint8_t bytes[] = {0x44, 0x33, 0x22, 0x11, 0x02, 0x01, 'a', 'b', 'c'};
  Unpack unpack(bytes, sizeof bytes);
  EXPECT_EQ(unpack.pop_uint32(), 0x11223344u);
  EXPECT_EQ(unpack.pop_uint16(), 0x0102u);
  EXPECT_EQ(unpack.pop_fetch_ptr(3), reinterpret_cast<const char*>(bytes + 6));
  EXPECT_EQ(unpack.pop_fetch_ptr(0), reinterpret_cast<const char*>(bytes + 9));
  EXPECT_EQ(unpack.remaining(), 0u);
}

// --- Property lists ---

TEST(PropertyListTest, SinglePairPacksToTenBytes) {
  BlockBuffer buffer;
  ASSERT_TRUE(PackPropertyList({{"a", "1"}}, buffer));
  const Bytes expected{0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x61, 0x01, 0x00, 0x31};
  EXPECT_EQ(Contents(buffer), expected);
  EXPECT_EQ(UnpackBytes(expected), (PropertyMap{{"a", "1"}}));
}

TEST(PropertyListTest, PacksInRequestOrderUpToFirstNul) {
  BlockBuffer buffer;
  ASSERT_TRUE(buffer.Append("old", 3));
  ASSERT_TRUE(PackPropertyList({{"b", std::string_view("2\0x", 3)}, {"a", ""}}, buffer));
  EXPECT_EQ(Contents(buffer), (Bytes{2, 0, 0, 0, 1, 0, 'b', 1, 0, '2', 1, 0, 'a', 0, 0}));
}

TEST(PropertyListTest, FailedPackLeavesNoBlock) {
  const std::string tooBig(65536, 'v');
  BlockBuffer buffer;
  ASSERT_TRUE(buffer.Append("old", 3));
  EXPECT_FALSE(PackPropertyList({{"a", "1"}, {"b", tooBig}}, buffer));
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_EQ(buffer.data(), nullptr);
}

TEST(PropertyListTest, UnpackCases) {
  struct Case {
    const char* what;
    Bytes bytes;
    PropertyMap expected;
  };
  const Case cases[] = {
      {"count 0", {0, 0, 0, 0}, {}},
      {"count 0, trailing bytes", {0, 0, 0, 0, 1, 0, 'a', 1, 0, '1'}, {}},
      {"trailing bytes after the last pair", {1, 0, 0, 0, 1, 0, 'a', 1, 0, '1', 0xEE, 0xEE}, {{"a", "1"}}},
      {"repeated name keeps the later value",
       {2, 0, 0, 0, 1, 0, 'a', 1, 0, '1', 1, 0, 'a', 1, 0, '2'},
       {{"a", "2"}}},
      {"empty name dropped, empty value kept", {2, 0, 0, 0, 0, 0, 1, 0, 'x', 1, 0, 'b', 0, 0}, {{"b", ""}}},
      {"bytes passed through as written",
       {1, 0, 0, 0, 3, 0, 'a', 0, 0xFF, 2, 0, 0xC3, 0xA9},
       {{std::string("a\0\xFF", 3), "\xC3\xA9"}}},
      {"count 2, one pair", {2, 0, 0, 0, 1, 0, 'a', 1, 0, '1'}, {}},
      {"huge count, one pair", {0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 'a', 1, 0, '1'}, {}},
      {"cut inside the count", {1, 0, 0}, {}},
      {"cut inside a name length", {2, 0, 0, 0, 1, 0, 'a', 1, 0, '1', 1}, {}},
      {"cut inside a name", {2, 0, 0, 0, 1, 0, 'a', 1, 0, '1', 3, 0, 'b', 'c'}, {}},
      {"cut inside a value length", {1, 0, 0, 0, 1, 0, 'a', 1}, {}},
      {"cut inside a value", {1, 0, 0, 0, 1, 0, 'a', 2, 0, '1'}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(UnpackBytes(c.bytes), c.expected);
  }
}

// Names that share long heads, end in zero bytes or are prefixes of one
// another, with many repeats: the map must match storing each pair in turn.
TEST(PropertyListTest, UnpackMatchesStoringPairsInTurn) {
  std::mt19937 rng(7);
  const std::string alphabet("ab\0\xFF", 4);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::pair<std::string, std::string>> pairs;
    PropertyMap expected;
    const int count = static_cast<int>(rng() % 60);
    for (int i = 0; i < count; ++i) {
      std::string name = rng() % 2 ? "abcdefghijklmnop" : "";
      for (size_t n = rng() % 5; n > 0; --n) name += alphabet[rng() % alphabet.size()];
      const std::string value = std::to_string(i);
      pairs.emplace_back(name, value);
      if (!name.empty()) expected[name] = value;
    }
    SCOPED_TRACE(round);
    ASSERT_EQ(UnpackBytes(Encode(pairs)), expected);
  }
}

TEST(PropertyListTest, NoBlockMeansNoProperties) {
  const uint8_t block[] = {1, 0, 0, 0, 1, 0, 'a', 1, 0, '1'};
  EXPECT_TRUE(UnpackPropertyList(nullptr, sizeof block).empty());
  EXPECT_TRUE(UnpackPropertyList(block, 0).empty());
}

}  // namespace
