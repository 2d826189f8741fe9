/*
 * Tests turning duration text into a count of nanoseconds and back. The tables cover accepted
 * text, refused text with its exact message, and the canonical form of a value. The limits of a
 * signed 64-bit count appear in each of them, because the negative side reaches one nanosecond
 * further than the positive. Formatted text must also parse back to the same count.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace cofrix {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

struct ParseCase {
  const char* text;
  Duration want;
};

TEST(ParseDuration, AcceptsGoDurationText) {
  // Terms add up in whatever order they come: "10.5s4m" is 10.5 + 240 = 250.5 seconds. Digits on
  // one side of the point are enough, so ".5s" and "1.s" pass. The micro sign and the Greek letter
  // mu are both accepted. 9007199254740993 is 2^53 + 1, which a double cannot hold, so whole
  // numbers must stay integers. The long fraction of an hour comes to 2988.3725398277 seconds and
  // is cut, not rounded, to 49m48.372539827s.
  const ParseCase cases[] = {
      {"0", Duration::zero()},
      {"+0", Duration::zero()},
      {"-0", Duration::zero()},
      {"0s", Duration::zero()},
      {"5s", seconds(5)},
      {"+5s", seconds(5)},
      {"-5s", seconds(-5)},
      {"1478s", seconds(1478)},
      {"1.5h", minutes(90)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"1.004s", milliseconds(1004)},
      {"100.00100s", milliseconds(100001)},
      {"10ns", nanoseconds(10)},
      {"11us", microseconds(11)},
      {"12\u00b5s", microseconds(12)},
      {"12\u03bcs", microseconds(12)},
      {"13ms", milliseconds(13)},
      {"15m", minutes(15)},
      {"16h", hours(16)},
      {"2h45m", minutes(165)},
      {"10.5s4m", seconds(250) + milliseconds(500)},
      {"-2m3.4s", -(seconds(123) + milliseconds(400))},
      {"1h2m3s4ms5us6ns", hours(1) + minutes(2) + seconds(3) + milliseconds(4) +
                              microseconds(5) + nanoseconds(6)},
      // Fractions longer than a uint64 holds: extra digits are dropped.
      {"0.3333333333333333333h", minutes(20)},
      {"0.100000000000000000000h", minutes(6)},
      // The fraction is scaled in floating point, exactly as the reference does.
      {"0.830103483285477580700h", minutes(49) + seconds(48) + nanoseconds(372539827)},
      {"9007199254740993ns", nanoseconds(9007199254740993)},
      {"9223372036854775807ns", nanoseconds(kMax)},
      {"9223372036854775.807us", nanoseconds(kMax)},
      {"9223372036854ms775us807ns", nanoseconds(kMax)},
      {"-9223372036854775808ns", nanoseconds(kMin)},
      {"-2562047h47m16.854775808s", nanoseconds(kMin)},
  };
  for (const auto& c : cases) {
    auto got = parseDuration(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
}

// A sign, a point or a unit without digits is refused, as are spaces, exponents, capital units and
// a number without a unit, unless it is 0.
TEST(ParseDuration, RefusesEverythingElseWithOneMessage) {
  // The expected messages are raw strings, so a byte such as 0xff must come back as the four
  // visible characters \xff. 9223372036854775808 is 2^63, one more than the positive limit. In
  // "9223372036854ms775us808ns" each term fits and only the sum is too large, so the total has to
  // be checked as well. 3000000h passes the limit of about 2562047 hours.
  const std::pair<const char*, const char*> cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: invalid duration "3")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"--1s", R"(time: invalid duration "--1s")"},
      {"1d", R"(time: invalid duration "1d")"},
      {"1h 2m", R"(time: invalid duration "1h 2m")"},
      {"1e3s", R"(time: invalid duration "1e3s")"},
      {"5S", R"(time: invalid duration "5S")"},
      {"\xff\xff", R"(time: invalid duration "\xff\xff")"},
      {"1s\n", R"(time: invalid duration "1s\n")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const auto& [text, message] : cases) {
    auto got = parseDuration(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message(), message);
  }
}

TEST(FormatDuration, WritesTheCanonicalText) {
  // Below one second a single unit is used, the largest that leaves a whole part: 1100 ns is
  // 1.1µs. From one second on, the smaller units stay even when zero, as in 5m0s and 1h0m0s, while
  // zeros at the end of a fraction are dropped. kMin has no positive counterpart in int64_t, so
  // its magnitude cannot be had by plain negation.
  const std::pair<Duration, const char*> cases[] = {
      {Duration::zero(), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(500), "500ns"},
      {nanoseconds(1100), "1.1\u00b5s"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(250), "250ms"},
      {nanoseconds(999999999), "999.999999ms"},
      {seconds(1), "1s"},
      {milliseconds(2500), "2.5s"},
      {seconds(45), "45s"},
      {seconds(90), "1m30s"},
      {minutes(5), "5m0s"},
      {hours(1), "1h0m0s"},
      {minutes(4) + seconds(5) + milliseconds(1), "4m5.001s"},
      {hours(5) + minutes(6) + seconds(7) + milliseconds(1), "5h6m7.001s"},
      {minutes(8) + nanoseconds(1), "8m0.000000001s"},
      {seconds(-2), "-2s"},
      {nanoseconds(-1500), "-1.5\u00b5s"},
      {nanoseconds(kMax), "2562047h47m16.854775807s"},
      {nanoseconds(kMin), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : cases) {
    EXPECT_EQ(formatDuration(d), want) << d.count();
    // The text must lose nothing, down to the single nanosecond in 8m0.000000001s and at both
    // limits.
    auto back = parseDuration(want);
    ASSERT_TRUE(back) << want;
    EXPECT_EQ(back->count(), d.count()) << want;
  }
}

}  // namespace
}  // namespace cofrix
