/*
 * Checks that a buffer for secrets keeps its contents when it grows, shows zeros wherever it gains
 * bytes, and hands over its memory when moved. Tests fill the buffer with a nonzero pattern first,
 * so stale bytes would stand out.
 */
#include "base/secret_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

namespace cofrix {
namespace {

bool allZero(std::span<const uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

void fillPattern(std::span<uint8_t> bytes, uint8_t seed) {
  // The count wraps from 255 to 0, so long buffers repeat the pattern.
  std::iota(bytes.begin(), bytes.end(), seed);
}

TEST(SecretBufferTest, GrowingKeepsContentsAndAddsZeros) {
  SecretBuffer b;
  EXPECT_TRUE(b.empty());
  // Sizes that stay in place, remap, and cross into huge-page sizes.
  const size_t sizes[] = {1, 4095, 4097, 100000, 3 << 20, (5 << 20) + 7};
  std::vector<uint8_t> expected;
  for (size_t size : sizes) {
    ASSERT_TRUE(b.resize(size));
    ASSERT_EQ(b.size(), size);
    // Compares against the bytes saved in the round before. What lies beyond them is new and must
    // be zero.
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), b.data()));
    EXPECT_TRUE(allZero(b.span().subspan(expected.size())));
    fillPattern(b.span(), static_cast<uint8_t>(size));
    expected.assign(b.data(), b.data() + b.size());
  }
  EXPECT_GE(b.capacity(), b.size());
}

TEST(SecretBufferTest, ShrinkingWipesWhatRegrowingShows) {
  auto b = SecretBuffer::zeroed(8192);
  ASSERT_TRUE(b);
  fillPattern(b->span(), 1);
  ASSERT_TRUE(b->resize(10));
  ASSERT_TRUE(b->resize(8192));
  // The pattern started at 1, so index 9 holds 10, the last byte that survived the shrink to ten.
  EXPECT_EQ(b->data()[9], 10);
  EXPECT_TRUE(allZero(b->span().subspan(10)));
}

TEST(SecretBufferTest, MovesOwnershipAndResets) {
  auto made = SecretBuffer::zeroed(3);
  ASSERT_TRUE(made);
  std::memcpy(made->data(), "abc", 3);
  SecretBuffer moved = std::move(*made);
  // The Result still holds a buffer after the move, now an empty one.
  EXPECT_TRUE(made->empty());
  EXPECT_EQ(made->data(), nullptr);
  EXPECT_EQ(asText(moved), "abc");
  SecretBuffer other;
  other = std::move(moved);
  EXPECT_EQ(asText(other), "abc");
  other.reset();
  EXPECT_TRUE(other.empty());
  EXPECT_EQ(other.capacity(), 0u);
}

}  // namespace
}  // namespace cofrix
