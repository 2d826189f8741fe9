/*
 * Checks path handling in two layers. The lexical helpers work on text alone, while resolving,
 * validating and inspecting look at real links, for which a small tree is built in a temporary
 * directory before each test. Expected paths are written from the canonical root of that tree.
 */
#include "host/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "base/path.h"
#include "support/pty.h"

namespace cofrix::host {
namespace {

namespace fs = std::filesystem;
using cofrix::testing::TempDir;

// Only clean resolves the whole path. For "/a//b/./c/.." base is still ".." and dir is "/a/b/c",
// since the last component is split off first. A trailing slash counts for dir but not for base:
// "/a/b/" gives "/a/b" and "b".
TEST(Path, CleanJoinDirBase) {
  struct Case { const char* in; const char* clean; const char* dir; const char* base; };
  const Case cases[] = {
      {"", ".", ".", "."},
      {"/", "/", "/", "/"},
      {"/a//b/./c/..", "/a/b", "/a/b/c", ".."},
      {"a/../../b", "../b", "..", "b"},
      {"/../a", "/a", "/", "a"},
      {"/a/b/", "/a/b", "/a/b", "b"},
      {"x", "x", ".", "x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path::clean(c.in), c.clean) << c.in;
    EXPECT_EQ(path::dir(c.in), c.dir) << c.in;
    EXPECT_EQ(path::base(c.in), c.base) << c.in;
  }
  EXPECT_EQ(path::join("/m", ""), "/m");
  EXPECT_EQ(path::join("/m", "a/../b"), "/m/b");
}

TEST(HostPaths, MountedPathsFollowTheHostPath) {
  EXPECT_EQ(*mountedPath("/mnt", "/Users/ann/../ann/x"), "/mnt/Users/ann/x");
  EXPECT_EQ(*mountedPath("/mnt", "/"), "/mnt");
  auto cwd = fs::current_path().string();
  // A relative path is taken from the current directory before it is placed below the mount point.
  EXPECT_EQ(*mountedPath("/mnt", "rel/f"), "/mnt" + cwd + "/rel/f");

}

// Whole components are compared, so "/ab" is not within "/a" although the text begins alike. A
// path is within itself, and both sides are cleaned first.
TEST(HostPaths, PathWithinIsLexical) {
  struct Case { const char* parent; const char* child; bool within; };
  const Case cases[] = {
      {"/a", "/ab", false}, {"/a", "/a/b", true}, {"/a/", "/a", true},
      {"/", "/x", true},    {"/a/b", "/a", false}, {"/a/./b", "/a/b/c", true},
  };
  for (const Case& c : cases) EXPECT_EQ(pathWithin(c.parent, c.child), c.within) << c.parent << " " << c.child;
}

class LinkedTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary directory may itself be reached through a link; resolved paths could then
    // never equal ones built from its plain name.
    root = fs::canonical(dir.path()).string();
    fs::create_directories(root + "/real/sub");
    fs::create_symlink(root + "/real", root + "/abs");
    // A relative target is read from the directory that holds the link, so this one leads to
    // real/sub below the root.
    fs::create_symlink("real/sub", root + "/rel");
    std::ofstream(root + "/file") << "x";
  }
  TempDir dir;
  std::string root;
};

TEST_F(LinkedTree, ResolvePathFollowsLinksAndKeepsTheMissingTail) {
  EXPECT_EQ(*resolvePath(root + "/abs/sub"), root + "/real/sub");
  EXPECT_EQ(*resolvePath(root + "/rel/new/dir"), root + "/real/sub/new/dir");
  EXPECT_EQ(*resolvePath(root + "/abs/../file"), root + "/file");
  EXPECT_EQ(*resolvePath("/cofrix-no-such/a/../b"), "/cofrix-no-such/b");
  // A regular file in the middle of a path is an error, unlike a component that is merely missing.
  auto throughFile = resolvePath(root + "/file/below");
  ASSERT_FALSE(throughFile);
  EXPECT_EQ(throughFile.error().errnum(), ENOTDIR);

  fs::create_symlink(root + "/loop", root + "/loop");
  auto loop = resolvePath(root + "/loop/x");
  EXPECT_FALSE(loop);
}

TEST_F(LinkedTree, VaultAndMountPointMustNotContainEachOther) {
  EXPECT_TRUE(validateVaultAndMountPoint(root + "/vault", root + "/mnt"));
  struct Case { std::string vault, mount; };
  // In the third case abs/mnt resolves to real/mnt, inside the vault. In the fourth rel/v resolves
  // to real/sub/v, inside the mount point. Comparing the text alone would let both through.
  const Case bad[] = {
      {root + "/v", root + "/v/mnt"},
      {root + "/mnt/v", root + "/mnt"},
      {root + "/real", root + "/abs/mnt"},      // parent of the mount point links into the vault
      {root + "/rel/v", root + "/real/sub"},    // vault reached through a relative link
  };
  for (const Case& c : bad) {
    auto r = validateVaultAndMountPoint(c.vault, c.mount);
    ASSERT_FALSE(r) << c.vault << " " << c.mount;
    EXPECT_EQ(r.error().message(), "vault and mount point must not contain each other");
  }
}

TEST_F(LinkedTree, InspectProtectedLink) {
  fs::create_directories(root + "/Users/ann");
  fs::create_symlink("../mnt/x", root + "/Users/ann/link");
  auto link = *inspectProtectedLink(root + "/Users/ann/link");
  EXPECT_TRUE(link.exists);
  EXPECT_TRUE(link.isLink);
  // "../mnt/x" is read from Users/ann, which gives Users/mnt/x. The target does not exist and need
  // not.
  EXPECT_EQ(link.target, root + "/Users/mnt/x");

  auto missing = *inspectProtectedLink(root + "/none");
  EXPECT_FALSE(missing.exists);
  auto file = *inspectProtectedLink(root + "/file");
  EXPECT_TRUE(file.exists);
  EXPECT_FALSE(file.isLink);
  EXPECT_FALSE(inspectProtectedLink(root + "/file/below"));
}

}  // namespace
}  // namespace cofrix::host
