#include "update/state.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/env.h"
#include "support/pty.h"

namespace cofrix::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using cofrix::testing::readFile;
using cofrix::testing::TempDir;
using cofrix::testing::writeFile;

TEST(UpdateState, TimestampsInTheLocalOffset) {
  testing::ScopedEnv env;
  env.set("TZ", "Europe/Berlin");
  tzset();
  // 2026-07-29T21:01:42.5Z, in summer time.
  WallTime t = WallTime(seconds(1785358902)) + milliseconds(500);
  EXPECT_EQ(formatTimestamp(t), "2026-07-29T23:01:42.5+02:00");
  EXPECT_EQ(formatTimestamp(std::nullopt), "0001-01-01T00:00:00Z");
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
    auto got = parseTimestamp(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  for (const char* bad : {"2026-07-29 23:01:42Z", "2026-02-30T00:00:00Z", "2026-07-29T23:01:42",
                          "2026-07-29T24:00:00Z", "2026-07-29T23:01:42.Z"})
    EXPECT_FALSE(parseTimestamp(bad)) << bad;
  env.unset("TZ");
  tzset();
}

TEST(UpdateState, SavedAndLoadedWhole) {
  TempDir dir;
  const std::string path = dir / "cfg/update.json";
  State empty;
  ASSERT_TRUE(saveState(path, empty));
  EXPECT_EQ(readFile(path), "{\n  \"version\": 1,\n  \"checkedAt\": \"0001-01-01T00:00:00Z\"\n}\n");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  State full{7, WallTime(seconds(1785358902)), "0.3.0", "0.3.0"};
  ASSERT_TRUE(saveState(path, full));
  auto back = loadState(path);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->version, 1);
  EXPECT_EQ(back->checkedAt, full.checkedAt);
  EXPECT_EQ(back->available, "0.3.0");
  EXPECT_EQ(back->lastNotified, "0.3.0");
  // Nothing but the state itself is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "cfg"), fs::directory_iterator()), 1);
}

TEST(UpdateState, LoadRefusals) {
  TempDir dir;
  auto missing = loadState(dir / "none.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().errnum(), ENOENT);
  writeFile(dir / "v2.json", "{\"version\": 2, \"checkedAt\": \"0001-01-01T00:00:00Z\"}");
  EXPECT_EQ(loadState(dir / "v2.json").error().message(), "unsupported update state version");
  writeFile(dir / "broken.json", "{\"version\": 1,");
  EXPECT_FALSE(loadState(dir / "broken.json"));
}

}  // namespace
}  // namespace cofrix::update
