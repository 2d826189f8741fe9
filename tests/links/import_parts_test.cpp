// The import's parts that need no mount: reading the source, the version
// check, the atomic exchange with its rollback, and the protected link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "links/exchange.h"
#include "links/import.h"
#include "links/protected_link.h"
#include "links/source_file.h"
#include "support/pty.h"
#include "vault/storage.h"

namespace cofrix::links {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Counts names without looking at them; the tests below use it to show that no temporary entry
// stayed behind.
size_t entriesIn(const TempDir& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()));
}

TEST(ReadSourceFile, RefusesAnythingButOneRegularFileWithinTheLimit) {
  TempDir dir;
  writeFile(dir / "file", "12345");
  fs::create_symlink(dir / "file", dir / "link");
  fs::create_directory(dir / "dir");
  // Opening a FIFO for reading normally waits for a writer, and there is none here, so a plain
  // blocking open would hang the test.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  writeFile(dir / "twice", "x");
  fs::create_hard_link(dir / "twice", dir / "twice2");
  // The link is refused even though it leads to a regular file, and "twice" because the same file
  // has a second name. Each message carries the path as it was passed in.
  const std::pair<std::string, std::string> refused[] = {
      {dir / "link", dir / "link" + " is not a regular file"},
      {dir / "dir", dir / "dir" + " is not a regular file"},
      {dir / "fifo", dir / "fifo" + " is not a regular file"},
      {"/dev/null", "/dev/null is not a regular file"},
      {dir / "twice", dir / "twice" + " has multiple hard links"},
  };
  for (const auto& [p, message] : refused) {
    auto r = readSourceFile(p, 100);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().message(), message);
  }
  // The limit is inclusive: 5 bytes pass with a limit of 5 and fail with a limit of 4.
  auto atLimit = readSourceFile(dir / "file", 5);
  ASSERT_TRUE(atLimit);
  EXPECT_EQ(std::string(asText(atLimit->bytes)), "12345");
  EXPECT_TRUE(S_ISREG(atLimit->version.st_mode));
  auto over = readSourceFile(dir / "file", 4);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().is(vault::ErrFileTooLarge));
  EXPECT_FALSE(readSourceFile(dir / "missing", 5));
}

TEST(SameFileVersion, AnyChangeOfIdentitySizeModeOrTimeCounts) {
  TempDir dir;
  writeFile(dir / "f", "abc");
  struct stat base;
  ASSERT_EQ(::lstat((dir / "f").c_str(), &base), 0);
  EXPECT_TRUE(sameFileVersion(base, base));
  // Applies one change to a copy of the base, so each check below differs from it in a single
  // field.
  auto changed = [&](auto change) {
    struct stat later = base;
    change(later);
    return !sameFileVersion(base, later);
  };
  EXPECT_TRUE(changed([](struct stat& s) { s.st_ino += 1; }));
  EXPECT_TRUE(changed([](struct stat& s) { s.st_dev += 1; }));
  EXPECT_TRUE(changed([](struct stat& s) { s.st_size += 1; }));
  EXPECT_TRUE(changed([](struct stat& s) { s.st_mode ^= 0100; }));
  // Flipping the lowest bit always changes the value and keeps it a valid count: 999999999 becomes
  // 999999998, where adding 1 would reach a full second.
  EXPECT_TRUE(changed([](struct stat& s) { s.st_mtim.tv_nsec ^= 1; }));
  EXPECT_TRUE(changed([](struct stat& s) { s.st_mode = S_IFLNK | 0777; }));
}

TEST(ExchangePathWithSymlink, InstallsTheLinkAndRemovesWhatItDisplaced) {
  TempDir dir;
  writeFile(dir / "f", "plain");
  std::string seen;
  // The check is called with the path where the displaced file now stands. It has to read the file
  // there, because the entry is removed once the check succeeds.
  LinkOutcome out = exchangePathWithSymlink(dir / "f", "/mnt/f", [&](const std::string& displaced) {
    seen = readFile(displaced);
    return Result<void>{};
  });
  EXPECT_TRUE(out.installed);
  EXPECT_FALSE(out.error);
  EXPECT_EQ(seen, "plain");
  EXPECT_EQ(fs::read_symlink(dir / "f"), "/mnt/f");
  // Only the link is left, so the displaced file is gone under its other name too.
  EXPECT_EQ(entriesIn(dir), 1u);
}

TEST(ExchangePathWithSymlink, AFailedCheckPutsTheEntryBack) {
  TempDir dir;
  writeFile(dir / "f", "plain");
  // A failing check makes the exchange go back: the file returns to its name, the link disappears,
  // and the check's own error is handed on unchanged.
  LinkOutcome out = exchangePathWithSymlink(dir / "f", "/mnt/f", [](const std::string&) -> Result<void> {
    return fail("not what was read");
  });
  EXPECT_FALSE(out.installed);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "not what was read");
  EXPECT_EQ(readFile(dir / "f"), "plain");
  EXPECT_FALSE(fs::is_symlink(dir / "f"));
  EXPECT_EQ(entriesIn(dir), 1u);
}

TEST(ExchangePathWithSymlink, NothingToExchangeChangesNothing) {
  TempDir dir;
  LinkOutcome out = exchangePathWithSymlink(dir / "missing", "/mnt/f",
                                            [](const std::string&) { return Result<void>{}; });
  EXPECT_FALSE(out.installed);
  ASSERT_TRUE(out.error);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(out.error->message().rfind("atomically install protected link: ", 0), 0u);
  EXPECT_EQ(entriesIn(dir), 0u);
}

TEST(ReplaceRegularFileWithLink, ASourceChangedSinceItWasReadStays) {
  TempDir dir;
  writeFile(dir / "f", "plain");
  auto read = readSourceFile(dir / "f", 100);
  ASSERT_TRUE(read);
  // Sets access and modification time to one second after the epoch. Content and size stay the
  // same, so the time alone has to reveal the change.
  const timespec times[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f").c_str(), times, 0), 0);
  LinkOutcome out = replaceRegularFileWithLink(dir / "f", "/mnt/f", read->version);
  EXPECT_FALSE(out.installed);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), dir / "f" + " changed while it was being encrypted");
  EXPECT_EQ(readFile(dir / "f"), "plain");
  EXPECT_EQ(entriesIn(dir), 1u);
}

TEST(EnsureProtectedLink, CreatesAMissingLinkAndRefusesAnythingElse) {
  TempDir dir;
  // The result tells whether a link was made: true here, false for the second call, which finds it
  // in place. The target is cleaned first, so "/mnt/x/../new" is stored as "/mnt/new".
  auto created = ensureProtectedLink(dir / "new", "/mnt/x/../new");
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_TRUE(*created);
  EXPECT_EQ(fs::read_symlink(dir / "new"), "/mnt/new");
  auto again = ensureProtectedLink(dir / "new", "/mnt/new");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);

  writeFile(dir / "plain", "");
  fs::create_symlink("/elsewhere", dir / "foreign");
  const std::pair<std::string, std::string> refused[] = {
      {dir / "plain", dir / "plain" + " already exists and is not the cofrix protected link"},
      {dir / "foreign",
       dir / "foreign" + " points to /elsewhere instead of the cofrix target /mnt/foreign"},
  };
  for (const auto& [p, message] : refused) {
    // The wanted target is built from the file name, which is why the message for "foreign" names
    // /mnt/foreign.
    auto r = ensureProtectedLink(p, "/mnt/" + fs::path(p).filename().string());
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().message(), message);
  }
  // A refusal must leave both entries as they were, the foreign link as well as the empty file.
  EXPECT_EQ(fs::read_symlink(dir / "foreign"), "/elsewhere");
  EXPECT_EQ(readFile(dir / "plain"), "");
}

}  // namespace
}  // namespace cofrix::links
