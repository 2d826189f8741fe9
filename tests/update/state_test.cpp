/*
 * Saves update states to a temporary directory and loads them back, checking the file's exact
 * text, its mode and the errors for files that cannot be used.
 */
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

TEST(UpdateState, SavedAndLoadedWhole) {
  TempDir dir;
  // The "cfg" directory does not exist yet; saveState has to create it.
  const std::string path = dir / "cfg/update.json";
  State empty;
  ASSERT_TRUE(saveState(path, empty));
  // An unset time is written as the first instant of year 1, and empty version texts are left out.
  EXPECT_EQ(readFile(path), "{\n  \"version\": 1,\n  \"checkedAt\": \"0001-01-01T00:00:00Z\"\n}\n");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The 7 does not reach the file: saving writes version 1, as the load below shows.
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
  // The errno is kept, so a caller can tell a missing file from a damaged one.
  EXPECT_EQ(missing.error().errnum(), ENOENT);
  writeFile(dir / "v2.json", "{\"version\": 2, \"checkedAt\": \"0001-01-01T00:00:00Z\"}");
  EXPECT_EQ(loadState(dir / "v2.json").error().message(), "unsupported update state version");
  writeFile(dir / "broken.json", "{\"version\": 1,");
  EXPECT_FALSE(loadState(dir / "broken.json"));
}

}  // namespace
}  // namespace cofrix::update
