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
  env.unset("TZ");
  tzset();
}

}  // namespace
}  // namespace cofrix
