/*
 * Checks three helpers around mounting: the refusal when nothing is mounted, the test whether two
 * paths overlap, and the advice given when the mount does not become ready. The first two run
 * against a temporary directory with real directories and links, the last on text alone.
 */
#include "cli/lifecycle.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/pty.h"

namespace cofrix::cli {
namespace {

namespace fs = std::filesystem;
using cofrix::testing::TempDir;

TEST(RequireHealthyMount, NothingMountedAsksToMountFirst) {
  TempDir dir;
  auto r = requireHealthyMount(dir.path().string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "cofrix is not mounted\nstart it with:\n  cofrix mount\nthen retry the command");
}

TEST(PathsOverlap, JudgesResolvedParentsAndTheLastElementAsWritten) {
  TempDir dir;
  fs::create_directories(dir / "home/vault/sub");
  fs::create_directories(dir / "other");
  fs::create_directory_symlink(dir / "home", dir / "homelink");
  fs::create_directory_symlink(dir / "home/vault", dir / "other/intovault");
  // The parent is resolved and the last element added as written: homelink/vault becomes
  // home/vault and overlaps, while other/intovault stays under other. A path need not exist, as
  // new-file shows. home/vaultish shares only leading letters with home/vault, so whole path
  // elements have to be compared.
  struct Case {
    std::string path;
    bool overlaps;
  } cases[] = {
      {dir / "home/vault", true},
      {dir / "home/vault/sub/new-file", true},
      {dir / "homelink/vault/sub", true},
      {dir / "homelink/vault", true},
      {dir / "home/vaultish", false},
      {dir / "other/file", false},
      // A link is judged by where it stands, not where it points.
      {dir / "other/intovault", false},
  };
  for (const auto& c : cases) {
    auto got = pathsOverlap(dir / "home/vault", c.path);
    ASSERT_TRUE(got) << c.path << ": " << got.error().message();
    EXPECT_EQ(*got, c.overlaps) << c.path;
  }
}

TEST(NotReadyAdvice, SevenLinesEndingWithTheServiceLog) {
  Error advice = notReadyAdvice(Error("timed out waiting for cofrix to mount"),
                                "/home/u/.config/cofrix/config.json");
  std::string m = advice.message();
  // Six newlines make seven lines, since the last line has none.
  EXPECT_EQ(std::count(m.begin(), m.end(), '\n'), 6);
  EXPECT_EQ(m.substr(0, m.find('\n')), "timed out waiting for cofrix to mount");
  // The log's path is built from the directory of the settings file passed in.
  EXPECT_TRUE(m.ends_with("\n  cofrix doctor\n  cofrix mount\nservice log: /home/u/.config/cofrix/cofrix.log"));
}

}  // namespace
}  // namespace cofrix::cli
