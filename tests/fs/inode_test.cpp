/*
 * Checks how files are known by number: a hash that turns a path into an inode number, and a table
 * that leads from a number back to the node's present path. The first tests call stableInode
 * alone. The table tests build an InodeTable by hand, feed it lookups, renames, removals and
 * forgets, and ask locate what is left. The last test goes through a mount and compares the
 * numbers stat shows with the hash, before and after a remount.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fs/fs_fixture.h"
#include "fs/inode_table.h"
#include "fs/inode_table.h"

namespace cofrix::fs {
namespace {

struct HashCase {
  const char* path;
  uint64_t inode;
  friend void PrintTo(const HashCase& c, std::ostream* os) { *os << c.path; }
};

class StableInodeTest : public ::testing::TestWithParam<HashCase> {};

// Published FNV-1a 64 vectors: the number is that hash of the cleaned path.
TEST_P(StableInodeTest, IsFnv1aOfTheCleanedPath) {
  EXPECT_EQ(stableInode(GetParam().path), GetParam().inode);
}

// The last two cases repeat the numbers of the first two for "./a" and "foobar/", so the cleaning
// has to come before the hashing.
INSTANTIATE_TEST_SUITE_P(Vectors, StableInodeTest,
                         ::testing::Values(HashCase{"a", 0xaf63dc4c8601ec8cULL},
                                           HashCase{"foobar", 0x85944171f73967e8ULL},
                                           HashCase{"./a", 0xaf63dc4c8601ec8cULL},
                                           HashCase{"foobar/", 0x85944171f73967e8ULL}));

TEST(StableInode, EquivalentSpellingsShareANumber) {
  EXPECT_EQ(stableInode("files/dir/../a"), stableInode("files/a"));
  EXPECT_EQ(stableInode("files//a/"), stableInode("files/a"));
  EXPECT_NE(stableInode("files/a"), stableInode("files/b"));
}

TEST(InodeTable, PathsFollowRenamesOfAnyAncestor) {
  InodeTable table;
  table.remember(kRootInode, "d", 10, true);
  table.remember(10, "sub", 11, true);
  table.remember(11, "f", 12, false);
  table.remember(kRootInode, "e", 20, true);

  // Only node 10 is reported as moved. The path of 12 has to come from its chain of parents: f in
  // 11, sub in 10, which is now "moved" in 20, which is e in the root.
  table.moved(kRootInode, "d", 20, "moved");
  auto f = table.locate(12);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->relative, "e/moved/sub/f");
  EXPECT_FALSE(f->isDir);
  EXPECT_EQ(table.locate(kRootInode)->relative, "");
}

TEST(InodeTable, RemovedOrReplacedNodesAreStale) {
  InodeTable table;
  table.remember(kRootInode, "a", 10, false);
  table.remember(kRootInode, "b", 11, false);
  table.remember(kRootInode, "gone", 12, false);

  table.moved(kRootInode, "a", kRootInode, "b");  // a replaces b
  table.removed(kRootInode, "gone");
  EXPECT_EQ(table.locate(10)->relative, "b");
  // Node 11 was neither removed nor forgotten; it lost its name to 10, and that alone makes it
  // stale.
  EXPECT_EQ(table.locate(11).error().errnum(), ENOENT);
  EXPECT_EQ(table.locate(12).error().errnum(), ENOENT);
}

TEST(InodeTable, ANumberFoundAgainMovesToWhereItWasFound) {
  InodeTable table;
  // "a" was renamed to "b" and a new "a" appeared: the number of "a" now
  // belongs there, and the renamed node keeps only its new name.
  table.remember(kRootInode, "a", 10, false);
  table.moved(kRootInode, "a", kRootInode, "b");
  table.remember(kRootInode, "b", 11, false);
  table.remember(kRootInode, "a", 10, true);
  EXPECT_EQ(table.locate(10)->relative, "a");
  // The second lookup of 10 found a directory, so the type must be replaced along with the name.
  EXPECT_TRUE(table.locate(10)->isDir);
  EXPECT_EQ(table.locate(11)->relative, "b");
}

TEST(InodeTable, NodesLiveUntilEveryLookupIsForgotten) {
  InodeTable table;
  table.remember(kRootInode, "a", 10, false);
  table.remember(kRootInode, "a", 10, false);
  // Two lookups of the same number count twice: 2 - 1 leaves one and keeps the node, the next
  // forget brings it to 0 and drops it.
  table.forget(10, 1);
  EXPECT_TRUE(table.locate(10));
  table.forget(10, 1);
  EXPECT_FALSE(table.locate(10));
  EXPECT_EQ(table.size(), 0u);
  // The root is not part of size(), and forgets do not remove it.
  table.forget(kRootInode, 5);
  EXPECT_TRUE(table.locate(kRootInode));
}

TEST(InodeTableDeathTest, ForgettingMoreThanWasLookedUpIsLoudInDebugBuilds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  InodeTable table;
  table.remember(kRootInode, "a", 10, false);
  // A release build contains it: the node goes, nothing wraps around.
  EXPECT_DEBUG_DEATH(table.forget(10, 2), "forgot more lookups");
}

using testing::MountedVaultTest;

class MountedInodes : public MountedVaultTest {};

TEST_F(MountedInodes, NumbersAreStableAcrossRemounts) {
  ASSERT_EQ(::mkdir(at("dir").c_str(), 0700), 0);
  ASSERT_EQ(testing::writeAt(at("dir/file"), "x", O_WRONLY | O_CREAT), 0);

  // EXPECT and not ASSERT: a fatal assertion returns without a value, which a lambda returning a
  // vector cannot do.
  auto numbers = [&] {
    struct stat root, dir, file;
    EXPECT_EQ(::stat(mountPoint().c_str(), &root), 0);
    EXPECT_EQ(::stat(at("dir").c_str(), &dir), 0);
    EXPECT_EQ(::stat(at("dir/file").c_str(), &file), 0);
    return std::vector<uint64_t>{root.st_ino, dir.st_ino, file.st_ino};
  };
  // The hashed path starts at "files/", so the mount point has no part in the number.
  const std::vector<uint64_t> expected{kRootInode, stableInode("files/dir"),
                                       stableInode("files/dir/file")};
  EXPECT_EQ(numbers(), expected);
  ASSERT_NO_FATAL_FAILURE(remount());
  EXPECT_EQ(numbers(), expected);
}

}  // namespace
}  // namespace cofrix::fs
