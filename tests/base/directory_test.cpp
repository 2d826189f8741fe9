/*
 * Tests listing a directory, by path or through an open descriptor, and asking whether one is
 * empty. Each test builds a small tree in a temporary directory and compares names, types or
 * errors with it.
 */
#include "base/directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/unique_fd.h"
#include "support/pty.h"

namespace cofrix {
namespace {

using testing::TempDir;

TEST(Directory, SortedEntriesWithTheirOwnTypes) {
  TempDir dir;
  // "b" is made before "a", so the expected order does not simply follow creation.
  testing::writeFile(dir / "b", "x");
  ASSERT_EQ(::mkdir((dir / "a").c_str(), 0700), 0);
  // The link points to a directory but must be listed as a link: the type is the entry's own, not
  // its target's.
  ASSERT_EQ(::symlink("a", (dir / "c").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "d").c_str(), 0600), 0);
  auto entries = readDirectory(dir.path());
  ASSERT_TRUE(entries) << entries.error().message();
  const std::pair<const char*, mode_t> want[] = {
      {"a", S_IFDIR}, {"b", S_IFREG}, {"c", S_IFLNK}, {"d", S_IFIFO}};
  ASSERT_EQ(entries->size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ((*entries)[i].name, want[i].first);
    EXPECT_EQ((*entries)[i].type, want[i].second) << want[i].first;
  }
}

TEST(Directory, ReadThroughADescriptorFromItsStart) {
  TempDir dir;
  testing::writeFile(dir / "one", "");
  testing::writeFile(dir / "two", "");
  UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  // Reading a directory moves the descriptor's position. The second pass finds both entries only
  // if each call starts again from the beginning.
  for (int pass = 0; pass < 2; ++pass) {
    auto entries = readDirectoryAt(fd.get(), dir.path());
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 2u) << pass;
    EXPECT_EQ((*entries)[1].name, "two");
  }
}

TEST(Directory, Emptiness) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "empty").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir / "full").c_str(), 0700), 0);
  // A dot file counts as content, whereas "." and "..", which every directory has, do not.
  testing::writeFile(dir / "full/.hidden", "");
  EXPECT_TRUE(*isEmptyDirectory(dir / "empty"));
  EXPECT_FALSE(*isEmptyDirectory(dir / "full"));
  auto missing = isEmptyDirectory(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().errnum(), ENOENT);
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // system's wording open.
  EXPECT_EQ(missing.error().message().rfind("open " + dir / "missing", 0), 0u);
  EXPECT_FALSE(readDirectory(dir / "full/.hidden"));
}

}  // namespace
}  // namespace cofrix
