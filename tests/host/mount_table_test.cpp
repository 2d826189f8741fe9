/*
 * Checks the parsing of mount records, the lookup of a live mount and the lock that admits one
 * holder per directory. The parser gets fixed text, while the lookup asks the running system about
 * /proc, so it needs no mount of its own.
 */
#include "host/mount_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>

#include "host/instance_lock.h"
#include "support/pty.h"

namespace cofrix::host {
namespace {

namespace fs = std::filesystem;
using cofrix::testing::TempDir;

// The optional fields before the lone dash vary: "shared:12", "master:1" or none, yet type and
// source must be found after it. The escape \040 is octal for a space. The last line is skipped
// without spoiling the other three.
TEST(MountInfo, ParsesRecordsAndUndoesEscapes) {
  const char* text =
      "22 1 0:21 / /proc rw,nosuid shared:12 - proc proc rw\n"
      "90 28 0:48 / /home/ann/my\\040mnt rw,nosuid,nodev master:1 - fuse.cofrix cofrix rw,user_id=0\n"
      "91 28 0:49 / /srv/x rw - fuse.sshfs host:/dir rw\n"
      "garbage line\n";
  auto records = parseMountInfo(text);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].mountPoint, "/home/ann/my mnt");
  EXPECT_EQ(records[1].fsType, "fuse.cofrix");
  EXPECT_EQ(records[1].source, "cofrix");
  EXPECT_EQ(records[2].source, "host:/dir");
  EXPECT_EQ(records[1].device, makedev(0, 48));
}

TEST(MountStatus, SeesMountsThroughLinkedParents) {
  // /proc is mounted everywhere this runs; reach it through a linked parent.
  TempDir dir;
  fs::create_symlink("/", dir / "root");
  auto state = mountStatus(dir / "root/proc");
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_TRUE(state->mounted);
  EXPECT_FALSE(state->ours);
  struct stat proc {};
  ASSERT_EQ(::stat("/proc", &proc), 0);
  EXPECT_EQ(state->device, proc.st_dev);  // what files on the mount report
  auto none = mountStatus(dir.path().string());
  ASSERT_TRUE(none);
  // An ordinary directory is a successful answer with mounted false, not an error.
  EXPECT_FALSE(none->mounted);
  EXPECT_EQ(*canonicalMountPoint(dir / "root/proc"), "/proc");
  EXPECT_EQ(*canonicalMountPoint("/no/such/dir/x"), "/no/such/dir/x");
}

TEST(InstanceLock, OneHolderAtATime) {
  TempDir dir;
  std::string lockDir = dir / "settings";
  auto first = acquireInstanceLock(lockDir);
  ASSERT_TRUE(first) << first.error().message();
  // The lock directory did not exist before, so its mode and that of the file come from acquiring
  // the lock: owner only for both.
  struct stat st;
  ASSERT_EQ(::stat((lockDir + "/cofrix.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  ASSERT_EQ(::stat(lockDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto second = acquireInstanceLock(lockDir);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(ErrAlreadyRunning));
  EXPECT_EQ(second.error().message(), "cofrix is already running");

  // Releasing the first lock is enough for the same directory to be locked again.
  first->reset();
  EXPECT_TRUE(acquireInstanceLock(lockDir));
}

}  // namespace
}  // namespace cofrix::host
