// The sweep of staging directories beside a file, in a directory that
// other users may write.
#include "links/owned_staging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "support/e2e_home.h"

namespace cofrix::links {
namespace {

namespace fs = std::filesystem;
using testing::writeFile;

// Handing an entry to this uid takes the privilege to chown, so without it the helper's assertions
// below fail.
constexpr uid_t kOther = 65534;

TEST(OwnedStaging, OnlyThisUsersOwnDirectoriesAreLookedInto) {
  testing::TempDir dir;
  const std::string shared = dir / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  // Passing -1 as entryOwner leaves the directory empty. A failed assertion in here ends the
  // lambda, not the test.
  auto staging = [&](const std::string& name, mode_t mode, uid_t dirOwner, uid_t entryOwner) {
    const std::string d = shared + "/.stage-" + name;
    fs::create_directory(d);
    if (entryOwner != static_cast<uid_t>(-1)) {
      writeFile(d + "/entry", name);
      ASSERT_EQ(::chown((d + "/entry").c_str(), entryOwner, entryOwner), 0);
    }
    ASSERT_EQ(::chown(d.c_str(), dirOwner, dirOwner), 0);
    ASSERT_EQ(::chmod(d.c_str(), mode), 0);
  };
  const uid_t me = ::geteuid();
  staging("mine", 0700, me, me);
  staging("empty", 0700, me, static_cast<uid_t>(-1));
  staging("foreign-dir", 0700, kOther, kOther);
  staging("foreign-entry", 0700, me, kOther);
  // Both owners are right here, so the mode alone has to keep the sweep out.
  staging("open-mode", 0755, me, me);
  // A name swapped for a link to a directory of this user's elsewhere.
  const std::string elsewhere = dir / "elsewhere";
  // This directory has the owner, mode and entry name that would pass, so what must stop the sweep
  // is that the name beside the file is a link.
  fs::create_directory(elsewhere);
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0700), 0);
  writeFile(elsewhere + "/entry", "private");
  fs::create_directory_symlink(elsewhere, shared + "/.stage-via-link");

  std::set<std::string> looked;
  EXPECT_TRUE(
      sweepOwnedStaging(shared + "/file", ".stage-", "entry", true,
                        [&](int, const std::string&, const std::string& shown, const struct stat&) {
                          // The path shown is that of the entry: for .../.stage-mine/entry the
                          // parent's filename is .stage-mine.
                          looked.insert(fs::path(shown).parent_path().filename());
                          return true;
                        }));
  EXPECT_EQ(looked, std::set<std::string>{".stage-mine"});
  EXPECT_FALSE(fs::exists(shared + "/.stage-mine"));
  // An empty directory is removed without a call to the callback, as it has no entry to look into.
  EXPECT_FALSE(fs::exists(shared + "/.stage-empty"));
  for (const char* kept : {"foreign-dir", "foreign-entry", "open-mode"})
    EXPECT_TRUE(fs::exists(shared + "/.stage-" + kept + "/entry")) << kept;
  EXPECT_TRUE(fs::exists(elsewhere + "/entry"));
  EXPECT_TRUE(fs::is_symlink(shared + "/.stage-via-link"));
}

}  // namespace
}  // namespace cofrix::links
