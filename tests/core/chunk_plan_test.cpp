/*
 * Checks how a byte count becomes chunks and a connection count, and how a bitmap records which
 * chunks have arrived. The size tables put values on both sides of each threshold, so moving a
 * limit by one byte fails a case. The bitmap tests then go from raw bytes to indices and on to the
 * base64 text form.
 */
#include "core/chunk_plan.h"

#include <gtest/gtest.h>

namespace tessora {
namespace {

TEST(ChunkPlan, SizeThresholds) {
  struct Case {
    uint64_t size;
    uint32_t chunkSize;
    int64_t count;
    uint64_t lastLength;
  };
  // Below 2,000,000 bytes the input is one chunk of its own size, with a floor of 1 for empty
  // input. Above that the last chunk takes the remainder: 5,000,000 - 2 * 2,097,152 = 805,696.
  const Case cases[] = {
      {0, 1, 1, 0},
      {1, 1, 1, 1},
      {1'999'999, 1'999'999, 1, 1'999'999},
      {2'000'000, 2'097'152, 1, 2'000'000},
      {5'000'000, 2'097'152, 3, 805'696},
      {63'999'999, 2'097'152, 31, 63'999'999 - 30ull * 2'097'152},
      {64'000'000, 4'194'304, 16, 1'085'440},
      {1'000'000'000, 8'388'608, 120, 1'755'648},
  };
  for (const auto& c : cases) {
    auto p = ChunkPlan::plan(c.size);
    EXPECT_EQ(p.chunkSize, c.chunkSize) << c.size;
    EXPECT_EQ(p.chunkCount(), c.count) << c.size;
    EXPECT_EQ(p.length(c.count - 1), c.lastLength) << c.size;
  }
  // The end of a range is exclusive: the last chunk ends at the size itself.
  EXPECT_EQ(ChunkPlan::plan(5'000'000).byteRange(2), (ByteRange{4'194'304, 5'000'000}));
  EXPECT_EQ(ChunkPlan::plan(0).byteRange(0), (ByteRange{0, 0}));
  EXPECT_EQ(ChunkPlan(10, 0).chunkSize, 1u);
}

TEST(ChunkPlan, ParallelConnections) {
  struct Case {
    uint64_t size;
    int setting;
    int expected;
  };
  // Size sets a cap and the setting can only lower it, never below 1: 127,999,999 bytes allow 4,
  // so a setting of 3 gives 3. From 128,000,000 the cap is 16, so 40 becomes 16.
  const Case cases[] = {
      {7'999'999, 16, 1}, {8'000'000, 8, 2},    {31'999'999, 8, 2},     {32'000'000, 8, 4},
      {127'999'999, 3, 3}, {128'000'000, 8, 8}, {128'000'000, 40, 16}, {128'000'000, 0, 1},
      {1'000'000'000, 0, 1}, {8'000'000, 1, 1}, {128'000'000, -5, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ChunkPlan::parallelConnections(c.size, c.setting), c.expected) << c.size << " / " << c.setting;
}

TEST(ChunkBitmap, CountsIgnorePaddingBits) {
  const uint8_t ff03[] = {0xFF, 0x03};
  ChunkBitmap b(10, ff03);
  EXPECT_EQ(b.receivedCount(), 10);
  EXPECT_TRUE(b.isComplete());
  EXPECT_TRUE(b.missingIndices().empty());
  const uint8_t ffff[] = {0xFF, 0xFF};
  ChunkBitmap padded(10, ffff);
  EXPECT_EQ(padded.receivedCount(), 10);
  EXPECT_EQ(padded.bytes(), (Bytes{0xFF, 0xFF}));  // kept, never counted
}

TEST(ChunkBitmap, InsertContainsAndBounds) {
  ChunkBitmap zero(0);
  EXPECT_EQ(zero.chunkCount(), 1);
  EXPECT_EQ(zero.bytes(), Bytes{0});
  EXPECT_FALSE(zero.contains(0));
  // Even an empty input has one chunk, so index 0 is the only valid one here; inserts outside the
  // range change nothing.
  zero.insert(1);
  zero.insert(-1);
  EXPECT_EQ(zero.bytes(), Bytes{0});

  ChunkBitmap b(10);
  // Bits fill from the lowest upward, so chunk 9 is bit 1 of the second byte, 0x02.
  for (int i : {0, 1, 2, 3, 4, 5, 6, 7, 9}) b.insert(i);
  EXPECT_EQ(b.bytes(), (Bytes{0xFF, 0x02}));
  EXPECT_EQ(b.base64(), "/wI=");
  EXPECT_EQ(b.missingIndices(), std::vector<int64_t>{8});
  EXPECT_FALSE(b.contains(8));
  EXPECT_FALSE(b.contains(10));
  EXPECT_FALSE(b.isComplete());
}

TEST(ChunkBitmap, Base64Forms) {
  EXPECT_EQ(ChunkBitmap(9).base64(), "AAA=");
  EXPECT_EQ(ChunkBitmap::fromBase64("/wI=", 10), ChunkBitmap(10, Bytes{0xFF, 0x02}));
  // Malformed text yields an all-missing bitmap of full length, not a partly decoded one: 20
  // chunks need 3 bytes.
  for (const char* bad : {"/wI!", "/w I=", " /wI=", "/wI", "=wI=", "/w=I"}) {
    auto b = ChunkBitmap::fromBase64(bad, 20);
    EXPECT_EQ(b.bytes(), Bytes(3, 0)) << bad;
    EXPECT_EQ(b.missingIndices().size(), 20u) << bad;
  }
  auto shortText = ChunkBitmap::fromBase64("/w==", 20);
  EXPECT_EQ(shortText.bytes(), (Bytes{0xFF, 0, 0}));
  EXPECT_EQ(ChunkBitmap::fromBase64("", 3).bytes(), Bytes{0});
  // Extra bytes beyond the count are ignored.
  EXPECT_EQ(ChunkBitmap::fromBase64("AQID", 8).bytes(), Bytes{1});
}

TEST(Base64, RoundTripsEveryLength) {
  Bytes data;
  // Data grows by one byte after each check, so lengths 0 to 39 cover every padding case.
  for (int n = 0; n < 40; ++n) {
    auto text = base64Encode(data);
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(base64Decode(text), data) << n;
    data.push_back(uint8_t(n * 37 + 11));
  }
}

}  // namespace
}  // namespace tessora
