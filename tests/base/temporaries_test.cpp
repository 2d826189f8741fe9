/*
 * Checks which file names count as a command's own temporaries and which of those a sweep deletes.
 * A name is given as a prefix and a suffix around a number, and both tests rely on that form. The
 * second test fills a directory with entries that each have a reason to stay, except one.
 */
#include "base/temporaries.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/unique_fd.h"
#include "support/pty.h"

namespace cofrix {
namespace {

namespace fs = std::filesystem;
using testing::writeFile;

TEST(Temporaries, OnlyTheProgramsOwnNamesMatch) {
  const TemporaryName name{".update-", ".tmp"};
  for (const char* yes : {".update-1.tmp", ".update-0042.tmp"}) EXPECT_TRUE(name.matches(yes)) << yes;
  // In order: no digits, no suffix, a letter after the digit, no leading dot, and text after the
  // suffix.
  for (const char* no : {".update-.tmp", ".update-1", ".update-1x.tmp", "update-1.tmp", ".update-1.tmp~"})
    EXPECT_FALSE(name.matches(no)) << no;
}

// A file goes only when it is old enough and nobody holds it; a link is
// never followed, and a missing directory holds nothing.
TEST(Temporaries, SweepTakesOnlyWhatNoRunningCommandMayHold) {
  testing::TempDir dir;
  const std::string d = dir.path();
  auto age = [](const std::string& p) {
    const timespec times[2] = {{1, 0}, {1, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  for (const char* n : {".t-1", ".t-2", ".t-3", "keep"}) writeFile(d + "/" + n, "x");
  for (const char* n : {".t-1", ".t-2", "keep"}) age(d + "/" + n);  // .t-3 is young
  writeFile(d + "/target", "x");
  fs::create_symlink(d + "/target", d + "/.t-4");
  // An flock lock belongs to the open file, so another open of .t-2 conflicts with it even inside
  // one process. The descriptor must outlive the sweep.
  UniqueFd held(::open((d + "/.t-2").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);

  SweptTemporaries out;
  ASSERT_TRUE(sweepTemporaries(d, {".t-", ""}, {.olderThan = kStaleAfter, .unlockedOnly = true}, out));
  EXPECT_EQ(out.removed, std::vector<std::string>{d + "/.t-1"});
  EXPECT_TRUE(out.failures.empty());
  for (const char* n : {".t-2", ".t-3", "keep", "target"}) EXPECT_TRUE(fs::exists(d + "/" + n)) << n;
  EXPECT_TRUE(fs::is_symlink(d + "/.t-4"));

  EXPECT_TRUE(sweepTemporaries(d + "/missing", {".t-", ""}, {}, out));
}

}  // namespace
}  // namespace cofrix
