/*
 * Checks whitespace trimming, hex encoding and the conversion between nanosecond counts and
 * timespec, mostly through tables of input and expected value.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/unix_time.h"

namespace cofrix {
namespace {

TEST(Text, TrimSpace) {
  // The no-break space U+00A0 stays, as only the six ASCII whitespace characters are trimmed.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""}, {" \t\n\v\f\r", ""}, {"  a b \n", "a b"}, {"x", "x"}, {"\u00a0x", "\u00a0x"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(trimSpace(in), want) << in;
}

TEST(Text, HexEncode) {
  const std::pair<std::vector<uint8_t>, std::string> cases[] = {
      {{}, ""}, {{0x00}, "00"}, {{0x0f, 0xf0, 0xab}, "0ff0ab"}, {{0xff, 0x10}, "ff10"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(hexEncode(in), want);
}

TEST(UnixTime, NanosAndTimespec) {
  // The nanosecond part is never negative, so seconds round down: -1 becomes -1 s plus 999,999,999
  // ns.
  const std::pair<int64_t, timespec> cases[] = {
      {0, {0, 0}},
      {1'500'000'000, {1, 500'000'000}},
      {-1, {-1, 999'999'999}},
      {-1'000'000'000, {-1, 0}},
      {1'700'000'000'123'456'789, {1'700'000'000, 123'456'789}},
  };
  for (const auto& [nanos, ts] : cases) {
    timespec got = toTimespec(nanos);
    EXPECT_EQ(got.tv_sec, ts.tv_sec) << nanos;
    EXPECT_EQ(got.tv_nsec, ts.tv_nsec) << nanos;
    EXPECT_EQ(toNanos(ts), nanos);
  }
  // The clock is read here first, so the later nowNanos must not be smaller.
  timespec real;
  ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &real), 0);
  const int64_t before = toNanos(real);
  EXPECT_GE(nowNanos(), before);
}

}  // namespace
}  // namespace cofrix
