/*
 * Checks the parsers behind the log's filters: a start time, a program and a list of decisions.
 * Each turns text into a value or an error whose message tells the user what to give instead. The
 * time tests pin the clock and the zone. The program tests build a small tree of files and links,
 * so that matching by file can be told from matching by name.
 */
#include "cli/log_filter.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/env.h"
#include "support/pty.h"

namespace cofrix::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using cofrix::testing::ScopedEnv;
using cofrix::testing::TempDir;
using cofrix::testing::writeFile;

TEST(LogFilter, SinceTakesDurationsDaysWeeksAndDates) {
  ScopedEnv env;
  env.set("TZ", "UTC");
  // The C library rereads TZ only when told to. Dates without an offset depend on the local zone,
  // so it has to be fixed before the first parse.
  tzset();
  const WallTime now = WallTime(seconds(1785358902));  // 2026-07-29T21:01:42Z
  // 1782864000 is midnight UTC on 2026-07-01. The last case carries its own offset: 14:30 at
  // +02:00 is 12:30 UTC, hence 12 hours and 30 minutes.
  struct Case {
    const char* text;
    WallTime want;
  } cases[] = {
      {"90m", now - minutes(90)},
      {"1h30m", now - minutes(90)},
      {"1d", now - hours(24)},
      {"2w", now - hours(24 * 14)},
      {"0d", now},
      {"2026-07-01", WallTime(seconds(1782864000))},
      {"2026-07-01 14:30", WallTime(seconds(1782864000 + 14 * 3600 + 30 * 60))},
      {"2026-07-01T14:30:00+02:00", WallTime(seconds(1782864000 + 12 * 3600 + 30 * 60))},
  };
  for (const Case& c : cases) {
    auto got = parseSince(c.text, now);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // Days and weeks take a whole count on their own, so "1.5d" and "1d2h" fail, and a start in the
  // future such as "-1h" is refused. "999999w" would reach back some 19,000 years.
  for (const char* bad : {"", "d", "1.5d", "-1d", "-1h", "2x", "1d2h", "999999w", "2026-13-01"}) {
    auto got = parseSince(bad, now);
    EXPECT_FALSE(got) << bad;
  }
  EXPECT_EQ(parseSince("yesterday", now).error().message(),
            "invalid --since \"yesterday\": give a duration (30m, 12h), days or weeks (2d, 1w) or "
            "a date (2026-07-01, \"2026-07-01 14:30\")");
  env.unset("TZ");
  // Without this second call the C library would keep UTC for later tests in the same process.
  tzset();
}

// PATH finds bin/vim, a link to bin/vim.basic; other/ holds another
// program of that name, and same/ reaches bin/ through a link.
class ProgramFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "other");
    for (const std::string& p : {dir / "bin/vim.basic", dir / "other/vim.basic", dir / "other/cat"}) {
      writeFile(p, "#!/bin/sh\n");
      // The search along PATH looks for executable files, so the scripts need the execute bit.
      fs::permissions(p, fs::perms::owner_all);
    }
    // A relative target is resolved from the link's own directory, so this reaches bin/vim.basic.
    fs::create_symlink("vim.basic", dir / "bin/vim");
    fs::create_directory_symlink(dir / "bin", dir / "same");
    // With bin alone on PATH, no program installed on the machine can be found instead.
    env.set("PATH", dir / "bin");
  }

  bool matches(const std::string& filter, const std::string& recorded) {
    auto f = ProgramFilter::parse(filter);
    EXPECT_TRUE(f) << filter << ": " << f.error().message();
    // EXPECT_TRUE does not leave the function, so a failed parse must be caught here before f is
    // used.
    return f && f->matches(recorded);
  }

  TempDir dir;
  ScopedEnv env;
};

TEST_F(ProgramFilterTest, ANameIsTheProgramPathFindsAndAPathIsThatFile) {
  const std::string bin = dir / "bin", other = dir / "other", same = dir / "same";
  // A bare filter name is looked up on PATH and its links followed: "vim" becomes bin/vim.basic,
  // which matches any recorded path to that file. A recorded bare name or empty text matches
  // nothing here. A filter path that no longer exists can still match the same path as written, so
  // old records stay searchable.
  struct Case {
    std::string filter, recorded;
    bool want;
  } cases[] = {
      {"vim", bin + "/vim.basic", true},
      {"vim", same + "/vim.basic", true},  // the same file by another path
      {"vim", other + "/vim.basic", false},  // only the same name
      {"vim", bin + "/vim", true},
      {"vim.basic", bin + "/vim.basic", true},
      {"vim.basic", other + "/vim.basic", false},
      {"vim", "vim.basic", false},
      {"vim", "", false},
      {bin + "/vim", bin + "/vim.basic", true},
      {bin + "/vim", bin + "/vim", true},
      {same + "/vim", bin + "/vim.basic", true},
      {other + "/vim.basic", other + "/vim.basic", true},
      {other + "/vim.basic", bin + "/vim.basic", false},
      {other + "/gone", other + "/gone", true},  // a program since removed
      {other + "/gone", other + "/cat", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(matches(c.filter, c.recorded), c.want) << c.filter << " on " << c.recorded;

  const fs::path cwd = fs::current_path();
  // A filter with a slash is taken relative to the working directory. That directory belongs to
  // the whole process, so it is put back afterwards.
  fs::current_path(other);
  EXPECT_TRUE(matches("./cat", other + "/cat"));
  EXPECT_TRUE(matches("../bin/vim", bin + "/vim.basic"));
  fs::current_path(cwd);

  // Not on PATH: only a path says which program.
  auto cat = ProgramFilter::parse("cat");
  // other/cat exists but is not on PATH. A bare name that cannot be found is an error, unlike a
  // path to a missing file.
  ASSERT_FALSE(cat);
  EXPECT_EQ(cat.error().message(),
            "--program \"cat\": no such program on PATH; give its path, as cofrix log shows it");
  EXPECT_FALSE(ProgramFilter::parse(""));
}

TEST(LogFilter, DecisionsByName) {
  // The result keeps the order in which the names were given.
  auto some = parseDecisions("restored,deleted,prompted-refused");
  ASSERT_TRUE(some) << some.error().message();
  EXPECT_EQ(*some, (std::vector{access::Decision::kRestored, access::Decision::kDeleted,
                                access::Decision::kPromptedRefused}));
  // Names must match in full and in case, and an empty item anywhere in the list is an error:
  // "refused" is only the tail of a real name.
  for (const char* bad : {"", "restored,", "Restored", "restored,,deleted", "refused"})
    EXPECT_FALSE(parseDecisions(bad)) << bad;
  EXPECT_TRUE(parseDecisions("grant").error().message().starts_with(
      "unknown decision \"grant\" (one of: prompted-granted, "));
}

}  // namespace
}  // namespace cofrix::cli
