#include "service/mount_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "service/mount_probe.h"
#include "support/pty.h"

namespace cofrix::service {
namespace {

using cofrix::testing::TempDir;

dev_t deviceOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_dev;
}

// The table can still list a dead mount of ours that is cleared before the
// listing; the empty directory beneath must then not pass for a healthy mount.
TEST(MountInspection, OnlyAListingOfTheMountedFileSystemIsHealthy) {
  TempDir dir;
  const std::string mountPoint = dir.path().string();
  const dev_t elsewhere = deviceOf("/proc");
  ASSERT_NE(elsewhere, deviceOf(mountPoint));

  auto gone = inspectMountAs(mountPoint, {true, true, elsewhere});
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->healthy);
  ASSERT_TRUE(gone->listingError);
  EXPECT_TRUE(gone->listingError->is(ErrNotTheMount)) << gone->listingError->message();

  auto there = inspectMountAs(mountPoint, {true, true, deviceOf(mountPoint)});
  ASSERT_TRUE(there);
  EXPECT_TRUE(there->healthy);

  // Without a device from the table, the listing alone decides.
  EXPECT_TRUE(listWithin(mountPoint, std::chrono::seconds(5)));
  auto other = listWithin(mountPoint, std::chrono::seconds(5), elsewhere);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().is(ErrNotTheMount));
}

}  // namespace
}  // namespace cofrix::service
