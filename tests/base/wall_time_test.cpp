/*
 * Checks how points in time are written as RFC 3339 text and read back, and how local dates typed
 * by a user are read. Both tests fix the zone to Berlin, because the expected offsets and seconds
 * depend on it.
 */
#include "base/wall_time.h"

#include <gtest/gtest.h>

#include "support/env.h"

namespace cofrix {
namespace {

using namespace std::chrono;

TEST(WallTime, RFC3339InTheLocalOffset) {
  testing::ScopedEnv env;
  env.set("TZ", "Europe/Berlin");
  tzset();
  // 2026-07-29T21:01:42.5Z, in summer time.
  WallTime t = WallTime(seconds(1785358902)) + milliseconds(500);
  EXPECT_EQ(formatWallTime(t), "2026-07-29T23:01:42.5+02:00");
  EXPECT_EQ(formatWallTime(std::nullopt), "0001-01-01T00:00:00Z");
  // A want of nullopt means the text parses but stands for no time, unlike a failed parse. The
  // third text is the same instant as the others: 19:31:42.5 plus 1:30 gives 21:01:42.5 UTC.
  struct Case {
    const char* text;
    std::optional<WallTime> want;
  } cases[] = {
      {"2026-07-29T23:01:42.5+02:00", t},
      {"2026-07-29T21:01:42.500000000Z", t},
      {"2026-07-29t19:31:42.5-01:30", t},
      {"0001-01-01T00:00:00Z", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = parseWallTime(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  for (const char* bad : {"2026-07-29 23:01:42Z", "2026-02-30T00:00:00Z", "2026-07-29T23:01:42",
                          "2026-07-29T24:00:00Z", "2026-07-29T23:01:42.Z"})
    EXPECT_FALSE(parseWallTime(bad)) << bad;
  // The C library keeps the zone it last read, so tzset must follow the change or Berlin could
  // carry over into later tests.
  env.unset("TZ");
  tzset();
}

TEST(WallTime, LocalDatesAsPeopleTypeThem) {
  testing::ScopedEnv env;
  env.set("TZ", "Europe/Berlin");
  tzset();
  // Midnight on 29 July is 1785276000; adding 23:01:42, or 82902 seconds, gives 1785358902.
  struct Case {
    const char* text;
    int64_t unix;  // seconds
  } cases[] = {
      {"2026-07-29", 1785276000},           // midnight, summer time
      {"2026-01-15", 1768431600},           // midnight, winter time
      {"2026-07-29 23:01", 1785358860},
      {"2026-07-29T23:01:42", 1785358902},
      {"2026-07-29t23:01:42", 1785358902},
  };
  for (const Case& c : cases) {
    auto got = parseLocalTime(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, WallTime(seconds(c.unix))) << c.text;
  }
  // A trailing Z is refused because the text is always local time. The last entry is a real
  // calendar date, so good form alone is not enough.
  for (const char* bad : {"2026-02-30", "2026-7-29", "2026-07-29 24:00", "2026-07-29 23",
                          "2026-07-29 23:01:", "2026-07-29T23:01:42Z", "29.07.2026", "", "2999-01-01"})
    EXPECT_FALSE(parseLocalTime(bad)) << bad;
  env.unset("TZ");
  tzset();
}

}  // namespace
}  // namespace cofrix
