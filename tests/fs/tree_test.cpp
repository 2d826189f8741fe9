// Name-level behaviour of the mount: listings, directories, renames,
// attribute changes by path, extended attributes, statistics.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "fs/fs_fixture.h"
#include "fs/inode_table.h"

namespace cofrix::fs {
namespace {

using testing::errnoOf;
using testing::MountedVaultTest;
using testing::readAt;
using testing::writeAt;

// Takes the types from readdir itself, without a stat, so the comparisons also check the d_type
// the mount reports. A directory that cannot be opened fails the test and gives an empty map.
std::map<std::string, unsigned char> listing(const std::string& dir) {
  std::map<std::string, unsigned char> out;
  DIR* d = ::opendir(dir.c_str());
  EXPECT_NE(d, nullptr) << dir;
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") out[name] = e->d_type;
  }
  ::closedir(d);
  return out;
}

class Tree : public MountedVaultTest {};

TEST_F(Tree, ListingShowsOnlyDirectoriesAndEncryptedFiles) {
  cofrix::testing::writeFile(stored("a.age"), "not looked at by a listing");
  cofrix::testing::writeFile(stored("notes.txt"), "foreign");
  cofrix::testing::writeFile(stored(".cofrix-tmp-12345"), "temporary");
  cofrix::testing::writeFile(stored(".age"), "no name left");
  ASSERT_EQ(::mkdir(stored("dir").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(stored("x.age").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("a.age", stored("link.age").c_str()), 0);

  // Of the seven entries two remain. "a.age" loses its suffix and "dir" keeps its name; the
  // foreign file, the temporary one, the bare ".age", the directory with a suffix and the symlink
  // stay hidden.
  std::map<std::string, unsigned char> expected{{"a", DT_REG}, {"dir", DT_DIR}};
  EXPECT_EQ(listing(mountPoint()), expected);
}

TEST_F(Tree, LookupTellsMissingFromForeignEntries) {
  cofrix::testing::writeFile(stored("notes.txt"), "foreign");
  struct stat st;
  EXPECT_EQ(errnoOf(::stat(at("missing").c_str(), &st)), ENOENT);
  // The listing hides this entry, yet the name is not free in the vault, so the answer must differ
  // from that for a missing one.
  EXPECT_EQ(errnoOf(::stat(at("notes.txt").c_str(), &st)), EIO);
}

TEST_F(Tree, DirectoriesAreVaultDirectories) {
  ASSERT_EQ(::mkdir(at("d").c_str(), 0750), 0);
  struct stat inVault, inMount;
  ASSERT_EQ(::lstat(stored("d").c_str(), &inVault), 0);
  ASSERT_EQ(::stat(at("d").c_str(), &inMount), 0);
  EXPECT_TRUE(S_ISDIR(inVault.st_mode));
  // Compared with the vault directory and not with 0750, since the umask may have taken bits away.
  // The type bits are compared too.
  EXPECT_EQ(inMount.st_mode, inVault.st_mode);
  EXPECT_EQ(inMount.st_mtim.tv_sec, inVault.st_mtim.tv_sec);
  // The number is the hash of the path, not the inode number the vault directory has on its own
  // file system.
  EXPECT_EQ(inMount.st_ino, stableInode("files/d"));

  ASSERT_EQ(::rmdir(at("d").c_str()), 0);
  EXPECT_NE(::access(stored("d").c_str(), F_OK), 0);
}

TEST_F(Tree, ADotAgeFileNameGetsTheSuffixAddedInTheVault) {
  ASSERT_EQ(writeAt(at("x.age"), "inner", O_WRONLY | O_CREAT), 0);
  EXPECT_EQ(decryptStored("x.age"), "inner");
  // The listing strips one suffix, so the stored name "x.age.age" comes back as "x.age" and does
  // not turn into "x".
  EXPECT_EQ(listing(mountPoint()), (std::map<std::string, unsigned char>{{"x.age", DT_REG}}));
  EXPECT_EQ(readAt(at("x.age")), "inner");
}

struct NameCase {
  const char* name;
  // Takes the mount point as an argument because the list of cases is built before a fixture has
  // mounted anything. Returns an error number, or 0 for success.
  std::function<int(const std::string& mountPoint)> call;
  int err;
  friend void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }
};

class NameRules : public MountedVaultTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(NameRules, RefuseWithTheirErrorNumber) {
  ASSERT_EQ(::mkdir(at("dir").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(at("other").c_str(), 0700), 0);
  ASSERT_EQ(writeAt(at("file"), "f", O_WRONLY | O_CREAT), 0);
  ASSERT_EQ(writeAt(at("second"), "s", O_WRONLY | O_CREAT), 0);
  // Written straight into the vault under a name the mount does not show: "other" looks empty from
  // outside, but its rmdir must still fail.
  cofrix::testing::writeFile(stored("other/.cofrix-tmp-1"), "hidden");
  // A close can return before the mount has handled the release. A handle still open could turn
  // the expected error into EBUSY.
  ASSERT_TRUE(waitForHandlesReleased());

  EXPECT_EQ(GetParam().call(mountPoint()), GetParam().err);
  // A refusal leaves every entry where it was.
  EXPECT_EQ(readAt(at("file")), "f");
  EXPECT_EQ(readAt(at("second")), "s");
  struct stat st;
  EXPECT_EQ(::stat(at("dir").c_str(), &st), 0);
}

// Uses renameat2 because plain rename takes no flags. Both names are placed under m, and the
// result is 0 or the error number.
int renameIn(const std::string& m, const char* from, const char* to, unsigned flags = 0) {
  return errnoOf(::renameat2(AT_FDCWD, (m + "/" + from).c_str(), AT_FDCWD, (m + "/" + to).c_str(),
                             flags));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NameRules,
    ::testing::Values(
        NameCase{"MkdirDotAge",
                 [](const std::string& m) { return errnoOf(::mkdir((m + "/x.age").c_str(), 0700)); },
                 EINVAL},
        NameCase{"RmdirOfOnlyHiddenEntries",
                 [](const std::string& m) { return errnoOf(::rmdir((m + "/other").c_str())); },
                 ENOTEMPTY},
        NameCase{"DirectoryToDotAge",
                 [](const std::string& m) { return renameIn(m, "dir", "d.age"); }, EINVAL},
        NameCase{"DirectoryOverFile",
                 [](const std::string& m) { return renameIn(m, "dir", "file"); }, ENOTDIR},
        NameCase{"FileOverDirectory",
                 [](const std::string& m) { return renameIn(m, "file", "dir"); }, EISDIR},
        NameCase{"FileOntoItself",
                 [](const std::string& m) { return renameIn(m, "file", "file"); }, 0},
        NameCase{"NoReplace",
                 [](const std::string& m) { return renameIn(m, "file", "fresh", RENAME_NOREPLACE); },
                 ENOTSUP},
        NameCase{"Exchange",
                 [](const std::string& m) { return renameIn(m, "file", "second", RENAME_EXCHANGE); },
                 ENOTSUP},
        NameCase{"Fifo",
                 [](const std::string& m) { return errnoOf(::mkfifo((m + "/fifo").c_str(), 0600)); },
                 ENOTSUP},
        NameCase{"Symlink",
                 [](const std::string& m) { return errnoOf(::symlink("file", (m + "/link").c_str())); },
                 ENOTSUP},
        // The index could not keep such a name: it is refused, not mangled.
        NameCase{"CreateNotUtf8",
                 [](const std::string& m) {
                   // The byte 0xff occurs nowhere in UTF-8. The next two cases use 0xfe, which is
                   // just as invalid, and 0xc3, a lead byte whose second byte is missing.
                   return writeAt(m + "/bad\xff" "name", "x", O_WRONLY | O_CREAT);
                 },
                 EINVAL},
        NameCase{"MkdirNotUtf8",
                 [](const std::string& m) { return errnoOf(::mkdir((m + "/d\xfe").c_str(), 0700)); },
                 EINVAL},
        NameCase{"RenameToNotUtf8",
                 [](const std::string& m) { return renameIn(m, "file", "f\xc3"); }, EINVAL},
        NameCase{"HardLink",
                 [](const std::string& m) {
                   return errnoOf(::link((m + "/file").c_str(), (m + "/hard").c_str()));
                 },
                 ENOTSUP}),
    [](const auto& p) { return std::string(p.param.name); });

// Each name fits NAME_MAX; the whole, mount point and vault added, is far
// longer than PATH_MAX. Reached one directory at a time, as programs that
// walk deep trees do, every operation works.
TEST_F(Tree, PathsLongerThanThePathLimitWorkThroughTheMount) {
  // Each step below starts from a directory descriptor, since the kernel refuses a single path of
  // this length with ENAMETOOLONG before the mount would see it.
  UniqueFd dir(::open(mountPoint().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  size_t length = mountPoint().size();
  // Each round adds 251 bytes, a slash and 250 equal letters. With a PATH_MAX of 4096 the length
  // must pass 8192, which takes at most 33 rounds; after z the letters start again at a.
  for (int i = 0; length <= 2 * PATH_MAX; ++i) {
    const std::string name(250, static_cast<char>('a' + i % 26));
    ASSERT_EQ(::mkdirat(dir.get(), name.c_str(), 0700), 0) << i << ": " << std::strerror(errno);
    // The openat runs before the assignment, so it can still start from the parent's descriptor
    // that dir holds.
    dir = UniqueFd(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir) << i << ": " << std::strerror(errno);
    length += 1 + name.size();
  }
  {
    // The inner block ends the life of this descriptor before the rename, which is refused while
    // the file is open.
    UniqueFd out(::openat(dir.get(), "notes.txt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(out) << std::strerror(errno);
    ASSERT_EQ(::write(out.get(), "deep", 4), 4);
  }
  ASSERT_EQ(::renameat(dir.get(), "notes.txt", dir.get(), "moved.txt"), 0) << std::strerror(errno);
  ASSERT_EQ(::fchmodat(dir.get(), "moved.txt", 0640, 0), 0) << std::strerror(errno);
  struct stat st;
  ASSERT_EQ(::fstatat(dir.get(), "moved.txt", &st, 0), 0);
  EXPECT_EQ(st.st_size, 4);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  {
    UniqueFd in(::openat(dir.get(), "moved.txt", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(in) << std::strerror(errno);
    // Zeroed, so that the four bytes read are followed by a terminator and the string made from
    // them ends there.
    char buf[8] = {};
    EXPECT_EQ(::read(in.get(), buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf), "deep");
  }
  EXPECT_EQ(::unlinkat(dir.get(), "moved.txt", 0), 0) << std::strerror(errno);
}

TEST_F(Tree, RenameMovesEntriesAndTheirMetadata) {
  ASSERT_EQ(::mkdir(at("dir").c_str(), 0700), 0);
  ASSERT_EQ(writeAt(at("dir/a"), "alpha", O_WRONLY | O_CREAT, 0640), 0);
  ASSERT_TRUE(waitForHandlesReleased());

  // Two moves in a row, first of the file and then of the directory above it. The metadata has to
  // go from files/dir/a by way of files/dir/b to files/moved/b, and neither earlier key may be
  // left behind.
  ASSERT_EQ(::rename(at("dir/a").c_str(), at("dir/b").c_str()), 0);
  ASSERT_EQ(::rename(at("dir").c_str(), at("moved").c_str()), 0);

  EXPECT_EQ(readAt(at("moved/b")), "alpha");
  EXPECT_EQ(decryptStored("moved/b"), "alpha");
  auto meta = savedMeta("files/moved/b");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->size, 5u);
  EXPECT_EQ(meta->mode, 0640u);
  EXPECT_FALSE(savedMeta("files/dir/a"));
  EXPECT_FALSE(savedMeta("files/dir/b"));
  struct stat st;
  EXPECT_EQ(errnoOf(::stat(at("dir").c_str(), &st)), ENOENT);
}

TEST_F(Tree, UnlinkRemovesTheEncryptedFileAndItsMetadata) {
  ASSERT_EQ(writeAt(at("a"), "alpha", O_WRONLY | O_CREAT), 0);
  // Shows that the metadata existed, so that its absence at the end is the work of the unlink.
  ASSERT_TRUE(savedMeta("files/a"));
  ASSERT_TRUE(waitForHandlesReleased());

  ASSERT_EQ(::unlink(at("a").c_str()), 0);
  EXPECT_NE(::access(stored("a.age").c_str(), F_OK), 0);
  EXPECT_FALSE(savedMeta("files/a"));
}

struct BusyCase {
  const char* name;
  const char* open;  // the entry held open
  // Run again and again until it gives something other than EBUSY, so a refused attempt must leave
  // the names as they were for the next one.
  std::function<int(const std::string& mountPoint)> call;
  friend void PrintTo(const BusyCase& c, std::ostream* os) { *os << c.name; }
};

class BusyNames : public MountedVaultTest, public ::testing::WithParamInterface<BusyCase> {
 protected:
  void SetUp() override {
    MountedVaultTest::SetUp();
    ASSERT_EQ(::mkdir(at("d").c_str(), 0700), 0);
    // Each file holds its own name as contents. "d" is made first because "d/f" lies in it.
    for (const char* name : {"victim", "dest", "d/f", "other"}) {
      ASSERT_EQ(writeAt(at(name), name, O_WRONLY | O_CREAT), 0);
    }
    ASSERT_TRUE(waitForHandlesReleased());
  }
};

// A name change must not move an open file under its handle, but an open
// file elsewhere in the mount is none of its business.
TEST_P(BusyNames, RefusedOnlyWhileAnEntryItChangesIsOpen) {
  // None of the cases touches "other". It stays open through the whole test, so a check that
  // refused changes on account of any open file would never let the retry below succeed.
  int fd = ::open(at("other").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int touched = ::open(at(GetParam().open).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(touched, 0);
  EXPECT_EQ(GetParam().call(mountPoint()), EBUSY);
  ::close(touched);
  // The close may return before the release has been handled, so EBUSY can last a moment longer.
  // The loop asks only that it goes away; it does not ask for success.
  EXPECT_TRUE(cofrix::testing::eventually([&] { return GetParam().call(mountPoint()) != EBUSY; }));
  EXPECT_GE(::fcntl(fd, F_GETFD), 0) << "the other file stayed open throughout";
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BusyNames,
    ::testing::Values(
        BusyCase{"Unlink", "victim",
                 [](const std::string& m) { return errnoOf(::unlink((m + "/victim").c_str())); }},
        BusyCase{"RenameSource", "victim",
                 [](const std::string& m) {
                   return errnoOf(::rename((m + "/victim").c_str(), (m + "/renamed").c_str()));
                 }},
        BusyCase{"RenameOverAnOpenFile", "dest",
                 [](const std::string& m) {
                   // Here the source is free and the target is open: the rename would replace
                   // "dest" under its handle.
                   return errnoOf(::rename((m + "/victim").c_str(), (m + "/dest").c_str()));
                 }},
        BusyCase{"RenameDirectoryAboveAnOpenFile", "d/f",
                 [](const std::string& m) {
                   // The open file lies below the renamed name. Its path would change from d/f to
                   // e/f, so looking at "d" alone is not enough to refuse this.
                   return errnoOf(::rename((m + "/d").c_str(), (m + "/e").c_str()));
                 }}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(Tree, ModeAndTimeChangesByPathTouchOnlyTheIndex) {
  ASSERT_EQ(writeAt(at("a"), "alpha", O_WRONLY | O_CREAT, 0600), 0);
  ASSERT_TRUE(waitForHandlesReleased());
  struct stat before;
  ASSERT_EQ(::lstat(stored("a.age").c_str(), &before), 0);
  // Drops what the write above may have asked, so the list checked below holds only requests made
  // by the two changes.
  prompter().clear();

  ASSERT_EQ(::chmod(at("a").c_str(), 0640), 0);
  // The first entry is the access time, the second the modification time. The odd nanoseconds show
  // whether the full precision is kept.
  const timespec times[2] = {{1000, 0}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, at("a").c_str(), times, 0), 0);

  EXPECT_TRUE(prompter().requests().empty());
  auto meta = savedMeta("files/a");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->mode, 0640u);
  // Kept as one count of nanoseconds: 1700000000 times 1000000000, plus 123456789.
  EXPECT_EQ(meta->mtime, 1700000000123456789);
  EXPECT_EQ(meta->size, 5u);
  struct stat shown, after;
  ASSERT_EQ(::stat(at("a").c_str(), &shown), 0);
  EXPECT_EQ(shown.st_mode, S_IFREG | 0640);
  EXPECT_EQ(shown.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(shown.st_mtim.tv_nsec, 123456789);
  // The contents were not rewritten.
  ASSERT_EQ(::lstat(stored("a.age").c_str(), &after), 0);
  // A save that put a new file in place of the old one would show here as another inode number in
  // the vault.
  EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST_F(Tree, DirectoryModeAndTimesChangeTheVaultDirectory) {
  ASSERT_EQ(::mkdir(at("d").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(at("d").c_str(), 0750), 0);
  struct stat before;
  // Taken after the chmod, which leaves the modification time alone, and before utimensat, which
  // replaces it; the access time is compared with this value at the end.
  ASSERT_EQ(::lstat(stored("d").c_str(), &before), 0);
  // UTIME_OMIT counts in the nanosecond field, where it asks for that time to be left alone; the
  // seconds beside it are ignored.
  const timespec times[2] = {{UTIME_OMIT, UTIME_OMIT}, {1600000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, at("d").c_str(), times, 0), 0);
  struct stat st;
  ASSERT_EQ(::lstat(stored("d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  // The access time not given takes the modification time it replaced.
  EXPECT_EQ(st.st_atim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(st.st_atim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(Tree, OwnerMayOnlyBeTheServiceItself) {
  ASSERT_EQ(::mkdir(at("d").c_str(), 0700), 0);
  ASSERT_EQ(writeAt(at("a"), "alpha", O_WRONLY | O_CREAT), 0);
  // Both kinds are tried because they keep their attributes in different places: a file in the
  // index, a directory in the vault directory itself.
  for (const char* name : {"a", "d"}) {
    SCOPED_TRACE(name);
    // An id of -1 means no change, so this call tests the user alone and the next one the group
    // alone.
    EXPECT_EQ(errnoOf(::chown(at(name).c_str(), ::getuid() + 1000, -1)), EPERM);
    EXPECT_EQ(errnoOf(::chown(at(name).c_str(), -1, ::getgid() + 1000)), EPERM);
    // Naming the present owner and group changes nothing and must succeed, as programs that copy
    // attributes do this as a matter of course.
    EXPECT_EQ(errnoOf(::chown(at(name).c_str(), ::getuid(), ::getgid())), 0);
  }
}

TEST_F(Tree, StatisticsAreTheVaultFileSystems) {
  struct statvfs host, shown;
  ASSERT_EQ(::statvfs(vaultDir().c_str(), &host), 0);
  ASSERT_EQ(::statvfs(mountPoint().c_str(), &shown), 0);
  EXPECT_EQ(shown.f_bsize, host.f_bsize);
  // The mount counts in the larger unit, so its fragment size is the host's block size and not the
  // host's fragment size.
  EXPECT_EQ(shown.f_frsize, host.f_bsize);
  // Total size agrees up to the rounding of the unit change.
  const unsigned long long hostBytes = host.f_blocks * host.f_frsize;
  const unsigned long long shownBytes = shown.f_blocks * shown.f_frsize;
  // Shown blocks are rounded down, so less than one block may be lost. With 1003 fragments of 1024
  // bytes and blocks of 4096, the host has 1027072 bytes and the mount shows 250 blocks, or
  // 1024000; one more block would exceed the host's total.
  EXPECT_LE(shownBytes, hostBytes);
  EXPECT_GT(shownBytes + host.f_bsize, hostBytes);
  EXPECT_EQ(shown.f_files, host.f_files);
}

}  // namespace
}  // namespace cofrix::fs
