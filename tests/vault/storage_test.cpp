/*
 * Tests Storage against a real vault directory, from path rules and loading to storing, reading,
 * renaming, keeping and removing files. A virtual path such as files/x is checked and cleaned,
 * then leads to files/x.age; persistFile encrypts for the vault's recipient and records the
 * metadata, and decryptFileWithIdentity reads the contents back. Many failure tests look at the
 * error and then at the directory tree or the saved index, which must be as before. Some tests
 * load the same vault again, to change the size limit or to see what survives a restart.
 */
#include "vault/storage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "age/age.h"
#include "prompt/prompter.h"
#include "support/pty.h"
#include "test_vault.h"
#include "vault/config.h"
#include "vault/layout.h"

namespace cofrix::vault {
namespace {

namespace fs = std::filesystem;
using cofrix::testing::readFile;
using cofrix::testing::writeFile;
using testing::bytesOf;
using testing::newIdentity;
using testing::statOf;
using testing::TestVault;

std::vector<std::string> entriesUnder(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir))
    out.push_back(fs::relative(e.path(), dir).string());
  // The iterator gives no fixed order, so the list is sorted to be comparable.
  std::sort(out.begin(), out.end());
  return out;
}

// The stanza types of a raw (unarmoured) age file.
std::vector<std::string> headerStanzas(const std::string& file) {
  // Walks the header line by line, from after the version line to the line that starts with ---.
  // Lines without the arrow are stanza bodies and are passed over.
  std::vector<std::string> types;
  EXPECT_TRUE(file.starts_with("age-encryption.org/v1\n"));
  size_t pos = file.find('\n') + 1;
  while (pos < file.size() && file.compare(pos, 3, "---") != 0) {
    size_t end = file.find('\n', pos);
    if (file.compare(pos, 3, "-> ") == 0) {
      size_t space = file.find(' ', pos + 3);
      // The type runs from behind the arrow to the next space: with pos 0, "-> X25519 abc" has
      // that space at 9, and 9 - 0 - 3 gives the 6 characters of X25519.
      types.push_back(file.substr(pos + 3, space - pos - 3));
    }
    pos = end + 1;
  }
  return types;
}

// Nanoseconds since the epoch, the unit of FileMeta::mtime, so that a recorded time can be checked
// between two readings.
int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(ValidateRelativePath, Table) {
  struct Case {
    std::string path;
    std::string error;  // empty: valid
  };
  // The rules apply to the cleaned path: files/../.cofrix/identity.age is reserved because it ends
  // up in .cofrix, while files/.cofrix is allowed because the name is reserved at the top level
  // only. The last row is both absolute and holds a NUL byte, and the NUL is what gets reported.
  const Case cases[] = {
      {"", ""},
      {".", ""},
      {"files", ""},
      {"files/a/../b", ""},
      {"files/.cofrix", ""},
      {"files/x/", ""},
      {"./.cofrix", "reserved virtual path"},
      {".cofrix", "reserved virtual path"},
      {".cofrix/config.json", "reserved virtual path"},
      {"files/../.cofrix/identity.age", "reserved virtual path"},
      {".cofrixx", ""},
      {"/files", "absolute virtual path is not allowed"},
      {"..", "virtual path escapes the volume"},
      {"files/../../x", "virtual path escapes the volume"},
      {std::string("files/a\0b", 9), "virtual path contains a NUL byte"},
      {std::string("/\0", 2), "virtual path contains a NUL byte"},
  };
  for (const auto& c : cases) {
    auto r = validateRelativePath(c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.path << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().message(), c.error) << c.path;
    }
  }
}

TEST(OriginalPath, IsTheHostPathAFileCameFrom) {
  // The leading files is dropped and the rest becomes the absolute path; a doubled slash makes no
  // difference.
  EXPECT_EQ(*originalPath("files/Users/ann/x"), "/Users/ann/x");
  EXPECT_EQ(*originalPath("files//Users/ann/x"), "/Users/ann/x");
  // These lie outside files/, name files itself, or are absolute already. The message repeats the
  // path as it was given, so files/. isn't shortened.
  for (const char* bad : {"notes/x", "files", "files/.", "/files/x"}) {
    auto r = originalPath(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), std::string(bad) + " is not an absolute-path storage entry");
  }
}

TEST(ValidateName, Table) {
  // The length is given for the last name because a plain literal would end at the NUL and leave
  // "a", which is valid.
  for (std::string bad : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                          std::string("/"), std::string("a\0b", 3)}) {
    auto r = validateName(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid virtual name");
  }
  // .cofrix passes here, since this checks a single name and not its place in the vault.
  for (std::string good : {"a", "...", ".cofrix", "x.age", "with space"})
    EXPECT_TRUE(validateName(good)) << good;
}

class StorageTest : public ::testing::Test {
 protected:
  std::string root() const { return vault.root(); }
  std::string readIndex() const { return cofrix::testing::savedIndex(root()); }

  TestVault vault;
  std::unique_ptr<Storage> storage = vault.load();
};

TEST_F(StorageTest, LoadTakesTheVaultAsItIs) {
  EXPECT_EQ(storage->root(), root());
  EXPECT_EQ(storage->recipient(), vault.identity().recipient());
  EXPECT_EQ(storage->config().volumeId, "00112233445566778899aabbccddeeff");
  // 16 << 20 is 16777216 bytes, the limit TestVault loads with when none is given.
  EXPECT_EQ(storage->maxFileSize(), 16 << 20);
  EXPECT_EQ(storage->uid(), ::getuid());
  EXPECT_EQ(storage->gid(), ::getgid());

  // A relative vault path becomes absolute.
  const std::string cwd = fs::current_path();
  // The working directory belongs to the whole process. It is put back before the ASSERT, which
  // could otherwise return and leave later tests in the wrong place.
  fs::current_path(fs::path(root()).parent_path());
  auto relative = Storage::load("vault", 1);
  fs::current_path(cwd);
  ASSERT_TRUE(relative) << relative.error().message();
  EXPECT_EQ((*relative)->root(), root());
}

TEST_F(StorageTest, LoadFailures) {
  for (int64_t bad : {0, -1}) {
    auto r = Storage::load(root(), bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "maximum file size must be greater than zero");
  }

  // Kept so that the last case can restore it; each case is to fail for a single reason.
  const std::string config = readFile(publicConfigPath(root()));
  writeFile(publicConfigPath(root()),
            R"({"version": 1, "volumeId": "00", "recipient": "age1notarecipient"})");
  auto badRecipient = Storage::load(root(), 1);
  ASSERT_FALSE(badRecipient);
  EXPECT_TRUE(badRecipient.error().message().starts_with("parse volume recipient: "))
      << badRecipient.error().message();

  ASSERT_EQ(::unlink(publicConfigPath(root()).c_str()), 0);
  auto noConfig = Storage::load(root(), 1);
  ASSERT_FALSE(noConfig);
  // The error from loadPublicConfig is passed on with nothing added.
  EXPECT_EQ(noConfig.error().message(), loadPublicConfig(root()).error().message());

  // With a good config back in place, loading gets as far as the index and fails there.
  writeFile(publicConfigPath(root()), config);
  writeFile(metadataPath(root()), R"({"version": 2})");
  auto badIndex = Storage::load(root(), 1);
  ASSERT_FALSE(badIndex);
  EXPECT_EQ(badIndex.error().message(), "unsupported metadata format version 2");
}

TEST_F(StorageTest, EntriesAreTheirDirectoryAndName) {
  // Just the parent of an entry has to exist: files/c/d is located although there is no d, while
  // files/missing/x gives ENOENT below.
  fs::create_directories(vault.disk("files/a"));
  fs::create_directories(vault.disk("files/c"));
  struct Case {
    std::string path;
    std::string directory;  // shown, name
    std::string encrypted;  // shown, or the error
  };
  // The root can be located as a directory, under the name ".", but not as a file, since it has no
  // name to add .age to.
  const Case cases[] = {
      {"files/a/b.txt", "files/a/b.txt", "files/a/b.txt.age"},
      {"files/a/../c//d/", "files/c/d", "files/c/d.age"},
      {"files", "files", "files.age"},
      {"", ".", "root is not a file"},
      {".", ".", "root is not a file"},
  };
  for (const auto& c : cases) {
    auto dir = storage->locateDirectory(c.path);
    ASSERT_TRUE(dir) << c.path << ": " << dir.error().message();
    EXPECT_EQ(dir->shown, c.directory);
    EXPECT_EQ(dir->name, fs::path(c.directory).filename().string());
    auto enc = storage->locateFile(c.path);
    // A value that starts with files is the expected location; anything else is the text of the
    // expected error.
    if (c.encrypted.starts_with("files")) {
      ASSERT_TRUE(enc) << c.path;
      EXPECT_EQ(enc->shown, c.encrypted);
      EXPECT_EQ(enc->name, fs::path(c.encrypted).filename().string());
    } else {
      ASSERT_FALSE(enc);
      EXPECT_EQ(enc.error().message(), c.encrypted);
    }
  }
  EXPECT_EQ(storage->locateDirectory("files/missing/x").error().errnum(), ENOENT);
  EXPECT_EQ(storage->locateDirectory("/etc").error().message(), "absolute virtual path is not allowed");
  EXPECT_EQ(storage->locateFile(".cofrix/metadata.json").error().message(), "reserved virtual path");
}

// A symbolic link planted inside the vault leads nowhere: nothing is read,
// written, listed or made through it.
TEST_F(StorageTest, LinksInsideTheVaultAreNeverFollowed) {
  cofrix::testing::TempDir outside;
  fs::create_directories(vault.disk("files"));
  // Links stand in both positions: this one where a directory is walked through, the other one as
  // the encrypted file itself.
  ASSERT_EQ(::symlink(outside.path().c_str(), vault.disk("files/out").c_str()), 0);
  writeFile(outside / "x.age", "planted");
  ASSERT_EQ(::symlink((outside / "x.age").c_str(), vault.disk("files/file.age").c_str()), 0);

  // A link where a directory is expected is "not a directory" to the walk.
  auto refused = [](const auto& r) {
    // Either code will do, as the answer depends on whether the link was met as a directory or as
    // the last entry.
    return !r && (r.error().errnum() == ENOTDIR || r.error().errnum() == ELOOP);
  };
  EXPECT_TRUE(refused(storage->persistFile("files/out/new", bytesOf("data"), FileMeta{})));
  EXPECT_TRUE(refused(storage->decryptFileWithIdentity("files/out/x", vault.identity())));
  EXPECT_TRUE(refused(storage->decryptFileWithIdentity("files/file", vault.identity())));
  EXPECT_TRUE(refused(storage->listDirectory("files/out")));
  EXPECT_TRUE(refused(storage->makeDirectory("files/out/d", 0700)));
  EXPECT_TRUE(refused(storage->virtualType("files/out/x")));
  EXPECT_FALSE(storage->renameEntry("files/out/x", "files/taken", false));
  EXPECT_TRUE(refused(storage->removeEncryptedFile("files/out/x")));
  // Neither the new file nor the directory d has turned up outside, and x.age is still there after
  // the attempts to rename and remove it.
  EXPECT_EQ(entriesUnder(outside.path()), (std::vector<std::string>{"x.age"}));
  EXPECT_EQ(readFile(outside / "x.age"), "planted");
}

// Every name fits NAME_MAX, the whole passes PATH_MAX: only the vault's
// own limits apply, never the host's for one path.
TEST_F(StorageTest, PathsLongerThanTheHostsPathLimitWork) {
  std::string deep = "files";
  // 24 names of 200 characters and their slashes add 4824 to the 5 of "files", 4829 in all, while
  // Linux sets PATH_MAX to 4096. The next line makes sure of it.
  for (int i = 0; i < 24; ++i) deep += "/" + std::string(200, static_cast<char>('a' + i));
  ASSERT_GT(deep.size() + root().size(), static_cast<size_t>(PATH_MAX));
  const std::string file = deep + "/notes.txt";

  ASSERT_TRUE(storage->persistFile(file, bytesOf("deep"), FileMeta{0, 0600, 1}));
  EXPECT_EQ(asText(storage->decryptFileWithIdentity(file, vault.identity()).value()), "deep");
  // Loading walks the tree to bring the index in line with it.
  storage.reset();
  storage = vault.load();
  ASSERT_TRUE(storage);
  // The size was given as 0 and recorded as 4, the length of "deep": persistFile counts the
  // contents itself.
  EXPECT_EQ(storage->fileMeta(file, nullptr).size, 4u);
  EXPECT_FALSE(storage->virtualType(file)->isDirectory);
  EXPECT_EQ(storage->listDirectory(deep)->size(), 1u);
  ASSERT_TRUE(storage->makeDirectory(deep + "/sub", 0700));
  ASSERT_TRUE(storage->renameEntry(file, deep + "/sub/moved.txt", false));
  EXPECT_EQ(asText(storage->decryptFileWithIdentity(deep + "/sub/moved.txt", vault.identity()).value()),
            "deep");
  ASSERT_TRUE(storage->removeProtectedFile(deep + "/sub/moved.txt"));
  ASSERT_TRUE(storage->removeDirectory(deep + "/sub"));

  // A removal takes the emptied directories with it, up to files/.
  ASSERT_TRUE(storage->persistFile(file, bytesOf("again"), FileMeta{}));
  auto removed = storage->removeEncryptedFile(file);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(*removed);
  EXPECT_TRUE(entriesUnder(vault.disk("files")).empty());
  EXPECT_TRUE(storage->removeEncryptedFile(file).has_value()) << "already gone counts as removed";
}

TEST_F(StorageTest, VirtualTypeTable) {
  // Sets up a case for each answer: a directory and a file of the same name, a file alone, a file
  // without .age, links in both places and a directory that is named like an encrypted file.
  fs::create_directories(vault.disk("files/both"));
  writeFile(vault.disk("files/both.age"), "x");
  writeFile(vault.disk("files/file.age"), "12345");
  writeFile(vault.disk("files/plain"), "x");
  ASSERT_EQ(::symlink("file.age", vault.disk("files/link.age").c_str()), 0);
  ASSERT_EQ(::symlink("both", vault.disk("files/dirlink").c_str()), 0);
  fs::create_directories(vault.disk("files/dir.age"));

  struct Case {
    std::string path;
    int err;  // 0: found
    bool isDirectory;
    std::string info;  // disk path whose information is returned
  };
  // When both exist, the directory wins. EIO marks something present that is neither a directory
  // nor a regular .age file, ENOENT a name with nothing behind it, and ENOTDIR a path that leads
  // through a file.
  const Case cases[] = {
      {"files/both", 0, true, "files/both"},
      {"files/file", 0, false, "files/file.age"},
      {"files", 0, true, "files"},
      {"", 0, true, ""},
      {"files/plain", EIO, false, ""},
      {"files/link", EIO, false, ""},
      {"files/dirlink", EIO, false, ""},
      {"files/dir", EIO, false, ""},  // a directory named x.age is never a file
      {"files/nothing", ENOENT, false, ""},
      {"files/plain/below", ENOTDIR, false, ""},
  };
  for (const auto& c : cases) {
    auto t = storage->virtualType(c.path);
    if (c.err) {
      ASSERT_FALSE(t) << c.path;
      EXPECT_EQ(t.error().errnum(), c.err) << c.path << ": " << t.error().message();
      continue;
    }
    ASSERT_TRUE(t) << c.path << ": " << t.error().message();
    EXPECT_EQ(t->isDirectory, c.isDirectory) << c.path;
    // The inode tells which of the two entries named both was found, which the type alone wouldn't
    // prove.
    EXPECT_EQ(t->info.st_ino, statOf(vault.disk(c.info)).st_ino) << c.path;
  }
  auto reserved = storage->virtualType(".cofrix");
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error().message(), "reserved virtual path");

  // A known kind looks up only its own entry.
  EXPECT_FALSE(storage->entryType("files/both", false)->isDirectory);
  EXPECT_EQ(storage->entryType("files/both", false)->info.st_ino,
            statOf(vault.disk("files/both.age")).st_ino);
  EXPECT_TRUE(storage->entryType("files/both", true)->isDirectory);
  EXPECT_EQ(storage->entryType("files/file", true).error().errnum(), ENOENT);
  EXPECT_EQ(storage->entryType("files/plain", true).error().errnum(), EIO);
  EXPECT_EQ(storage->entryType("files/dir", false).error().errnum(), EIO);
  EXPECT_EQ(storage->entryType("files/link", false).error().errnum(), EIO);
}

TEST_F(StorageTest, PersistFileStoresAgeForTheRecipientAndRecordsMeta) {
  const std::string text = "secret contents";
  const int64_t before = nowNanos();
  // Each field shows a rule: the size 999 is replaced by the real 15 bytes, 04755 is masked to
  // 0755, and a time of 0 stands for now.
  ASSERT_TRUE(storage->persistFile("files/d/e/note.txt", bytesOf(text), FileMeta{999, 04755, 0}));
  const int64_t after = nowNanos();

  const std::string file = vault.disk("files/d/e/note.txt.age");
  // The encrypted file is 0600 and its directories 0700 whatever mode was asked for; the 0755
  // lives in the index alone.
  EXPECT_EQ(statOf(file).st_mode & 07777, 0600u);
  EXPECT_EQ(statOf(vault.disk("files/d")).st_mode & 07777, 0700u);
  EXPECT_EQ(statOf(vault.disk("files/d/e")).st_mode & 07777, 0700u);
  // A single stanza means that the file is encrypted for one recipient.
  EXPECT_EQ(headerStanzas(readFile(file)), std::vector<std::string>{"X25519"});

  FileMeta meta = storage->fileMeta("files/d/e/note.txt", nullptr);
  EXPECT_EQ(meta.size, text.size());
  EXPECT_EQ(meta.mode, 0755u);
  EXPECT_GE(meta.mtime, before);
  EXPECT_LE(meta.mtime, after);
  EXPECT_NE(readIndex().find("\"mode\": 493"), std::string::npos);

  auto plain = storage->decryptFileWithIdentity("files/d/e/note.txt", vault.identity());
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(asText(*plain), text);

  // A given time is kept; new contents replace the old in place.
  ASSERT_TRUE(storage->persistFile("files/d/e/note.txt", {}, FileMeta{0, 0600, 77}));
  EXPECT_EQ(storage->fileMeta("files/d/e/note.txt", nullptr), (FileMeta{0, 0600, 77}));
  EXPECT_EQ(storage->decryptFileWithIdentity("files/d/e/note.txt", vault.identity())->size(), 0u);
  // Besides showing the replacement, the exact list proves that no temporary file stays behind.
  EXPECT_EQ(entriesUnder(vault.disk("files")),
            (std::vector<std::string>{"d", "d/e", "d/e/note.txt.age"}));
}

// Descriptors of this process open on files that no longer have a name.
int deletedFilesOpen() {
  // Linux shows a descriptor whose file has lost its name as a link ending in " (deleted)". A
  // descriptor may close during the walk; the error code then yields an empty path, which doesn't
  // match, instead of an exception.
  int n = 0;
  for (auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec).string().ends_with(" (deleted)")) ++n;
  }
  return n;
}

TEST_F(StorageTest, ReplacingLargeFilesKeepsTheNewContentsAndFreesTheOld) {
  // Large enough for the background freeing and the early writeback.
  const size_t size = (5 << 20) + 3;
  // The process may already hold such descriptors, so the test compares with this count and not
  // with zero.
  const int before = deletedFilesOpen();
  // A different byte in each round, so that contents left from the round before would show.
  for (uint8_t fill : {uint8_t{'a'}, uint8_t{'b'}, uint8_t{'c'}}) {
    const std::vector<uint8_t> data(size, fill);
    ASSERT_TRUE(storage->persistFile("files/big", data, FileMeta{}));
    auto plain = storage->decryptFileWithIdentity("files/big", vault.identity());
    ASSERT_TRUE(plain) << plain.error().message();
    // Must be an ASSERT: the comparison below reads as many bytes from plain as data has.
    ASSERT_EQ(plain->size(), size);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), plain->data()));
  }
  // Counted once storage is gone, since an old file may stay open while it is being freed in the
  // background.
  storage.reset();
  EXPECT_EQ(deletedFilesOpen(), before);
  EXPECT_EQ(entriesUnder(vault.disk("files")), std::vector<std::string>{"big.age"});
}

TEST_F(StorageTest, AKeptVersionOutlivesItsReplacementAndARestartAndIsRestoredOrForgotten) {
  ASSERT_TRUE(storage->persistFile("files/h/f", bytesOf("first"), {0, 0640, 11}));
  // The result is the id under which the version is looked up, restored or forgotten; 42 is
  // recorded as the time of keeping.
  auto kept = storage->keepVersion("files/h/f", 42);
  ASSERT_TRUE(kept) << kept.error().message();
  ASSERT_TRUE(storage->persistContents("files/h/f", bytesOf("second"), {0, 0600, 12}));
  EXPECT_EQ(asText(storage->decryptFileWithIdentity("files/h/f", vault.identity()).value()), "second");

  storage = vault.load();  // the journal carries the record over
  auto version = storage->readIndex([&](const Metadata& m) { return m.kept.at(*kept); });
  EXPECT_EQ(version.key, "files/h/f");
  EXPECT_EQ(version.keptAt, 42);
  // The kept record holds the metadata of the first contents, with size 5 for "first", not that of
  // the replacement.
  EXPECT_EQ(version.meta, (FileMeta{5, 0640, 11}));

  // Only a free name takes it.
  EXPECT_EQ(storage->restoreKept(*kept, "files/h/f").error().errnum(), EEXIST);
  ASSERT_TRUE(storage->restoreKept(*kept, "files/h/f.restored"));
  EXPECT_EQ(asText(storage->decryptFileWithIdentity("files/h/f.restored", vault.identity()).value()),
            "first");
  EXPECT_EQ(storage->fileMeta("files/h/f.restored", nullptr), (FileMeta{5, 0640, 11}));
  // Restoring uses up the kept version: its record and its file under .cofrix/kept are both gone,
  // and a second restore with the same id finds nothing.
  EXPECT_TRUE(storage->readIndex([](const Metadata& m) { return m.kept.empty(); }));
  EXPECT_TRUE(entriesUnder(vault.disk(".cofrix/kept")).empty());
  EXPECT_EQ(storage->restoreKept(*kept, "files/h/g").error().errnum(), ENOENT);

  // The other way out: forgetting drops the record and the kept copy but leaves the current
  // contents of files/h/f alone.
  auto again = storage->keepVersion("files/h/f", 43);
  ASSERT_TRUE(again);
  ASSERT_TRUE(storage->forgetKept(*again));
  EXPECT_TRUE(entriesUnder(vault.disk(".cofrix/kept")).empty());
  // Loaded again to show that the forgetting was saved and doesn't come back from disk.
  storage = vault.load();
  EXPECT_TRUE(storage->readIndex([](const Metadata& m) { return m.kept.empty(); }));
  EXPECT_EQ(asText(storage->decryptFileWithIdentity("files/h/f", vault.identity()).value()), "second");
}

TEST_F(StorageTest, PersistedFilesDecryptWithTheAgeTool) {
  ASSERT_TRUE(storage->persistFile("files/x", bytesOf("interop\n"), FileMeta{}));
  // The key and the output go beside the vault directory, not into it.
  const std::string key = vault.root() + "/../key.txt";
  writeFile(key, std::string(asText(vault.identity().toString())) + "\n");
  const std::string out = vault.root() + "/../out.txt";
  // A separate program decrypts the file, so an error made alike in this code's encryption and
  // decryption can't hide.
  auto r = cofrix::testing::run({AGE_TOOL, "-d", "-i", key, "-o", out, vault.disk("files/x.age")});
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(readFile(out), "interop\n");
}

TEST_F(StorageTest, PersistFileAtTheSizeLimit) {
  auto small = vault.load(8);
  // Exactly 8 bytes pass a limit of 8; the ninth is what makes the next ones fail.
  ASSERT_TRUE(small->persistFile("files/exact", bytesOf("12345678"), FileMeta{}));
  const std::string index = readIndex();
  const auto tree = entriesUnder(vault.disk("files"));

  // The directories new and dir don't exist yet, so the unchanged tree below shows that the size
  // is checked before anything is made.
  auto over = small->persistFile("files/new/dir/over", bytesOf("123456789"), FileMeta{});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), ErrFileTooLarge);
  EXPECT_TRUE(over.error().is(ErrFileTooLarge));
  // Refusing a replacement must leave the old contents readable, which the last check confirms.
  auto replace = small->persistFile("files/exact", bytesOf("123456789"), FileMeta{});
  ASSERT_FALSE(replace);
  EXPECT_TRUE(replace.error().is(ErrFileTooLarge));

  EXPECT_EQ(entriesUnder(vault.disk("files")), tree) << "nothing was created";
  EXPECT_EQ(readIndex(), index);
  EXPECT_EQ(asText(small->decryptFileWithIdentity("files/exact", vault.identity()).value()),
            "12345678");
}

TEST_F(StorageTest, PersistFileFailuresLeaveNoTemporaryFile) {
  ASSERT_TRUE(storage->persistFile("files/kept", bytesOf("old"), FileMeta{0, 0600, 1}));
  const std::string index = readIndex();

  // A file where a directory is needed.
  writeFile(vault.disk("files/blocker"), "x");
  auto notDir = storage->persistFile("files/blocker/x", bytesOf("data"), FileMeta{});
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().errnum(), ENOTDIR);

  // A directory where the encrypted file goes: the rename fails.
  fs::create_directories(vault.disk("files/occupied.age/inside"));
  auto renamed = storage->persistFile("files/occupied", bytesOf("data"), FileMeta{});
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().errnum(), EISDIR) << renamed.error().message();

  // Holds just what the test put there: no temporary file from either failure.
  EXPECT_EQ(entriesUnder(vault.disk("files")),
            (std::vector<std::string>{"blocker", "kept.age", "occupied.age", "occupied.age/inside"}));
  EXPECT_EQ(readIndex(), index);
  EXPECT_EQ(asText(storage->decryptFileWithIdentity("files/kept", vault.identity()).value()), "old");

  auto root = storage->persistFile(".", bytesOf("x"), FileMeta{});
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message(), "root is not a file");
}

TEST_F(StorageTest, DecryptRefusesPlaintextOverTheLimit) {
  // age encrypts in chunks of 65536 bytes, so 70000 leaves 4464 for the second one.
  const std::string data(70000, 'z');  // spans two payload chunks
  ASSERT_TRUE(storage->persistFile("files/big", bytesOf(data), FileMeta{}));

  auto exact = vault.load(70000)->decryptFileWithIdentity("files/big", vault.identity());
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(asText(*exact), data);

  // One byte below the size. The file was stored under a larger limit, so reading must apply its
  // own.
  auto over = vault.load(69999)->decryptFileWithIdentity("files/big", vault.identity());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), ErrFileTooLarge);
  EXPECT_TRUE(over.error().is(ErrFileTooLarge));
}

TEST_F(StorageTest, DecryptFailures) {
  ASSERT_TRUE(storage->persistFile("files/x", bytesOf(std::string(1000, 'a')), FileMeta{}));

  auto foreign = storage->decryptFileWithIdentity("files/x", newIdentity());
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(),
            "decrypt files/x: no identity matched any of the recipients");
  EXPECT_EQ(foreign.error().errnum(), 0);  // no system error: the mount answers EIO

  // Damage the last byte of the payload's tag.
  std::string raw = readFile(vault.disk("files/x.age"));
  // Flipping one bit is enough to fail authentication. The header is untouched, so the key is
  // still found and the error comes from reading the payload, as its different prefix shows.
  raw.back() = static_cast<char>(raw.back() ^ 1);
  writeFile(vault.disk("files/x.age"), raw);
  auto damaged = storage->decryptFileWithIdentity("files/x", vault.identity());
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().message().starts_with("read decrypted files/x: "))
      << damaged.error().message();
  EXPECT_EQ(damaged.error().errnum(), 0);

  auto missing = storage->decryptFileWithIdentity("files/none", vault.identity());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().errnum(), ENOENT);
  EXPECT_EQ(storage->decryptFileWithIdentity("/abs", vault.identity()).error().message(),
            "absolute virtual path is not allowed");
}

TEST_F(StorageTest, AFullIndexRefusesANewFileBeforeItIsStored) {
  // Fills the index, so that even one short entry more has no room.
  ASSERT_TRUE(storage->changeIndex(testing::fillingChange("files/" + std::string(4000, 'k'))));
  const std::string index = readIndex();
  auto refused = storage->persistFile("files/new", bytesOf("secret"), FileMeta{0, 0600, 0});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrIndexFull)) << refused.error().message();
  EXPECT_TRUE(refused.error().message().starts_with("create files/new: ")) << "the log names it";
  // An encrypted file without an index entry would be left over if the room were checked after
  // storing.
  EXPECT_FALSE(std::filesystem::exists(vault.disk("files/new.age")));
  EXPECT_EQ(readIndex(), index);
}

TEST_F(StorageTest, RemoveProtectedFile) {
  ASSERT_TRUE(storage->persistFile("files/a", bytesOf("a"), FileMeta{}));
  ASSERT_TRUE(storage->persistFile("files/b", bytesOf("b"), FileMeta{}));
  ASSERT_TRUE(storage->setLinkTarget("files/a", "/mnt/a"));

  {
    // Only an open of the file itself holds its removal up.
    LockRelease other = storage->acquireOpenLock("files/b", false);
    LockRelease open = storage->acquireOpenLock("files/a", false);
    // Refused at once instead of waiting; this thread holds the open itself and would never get to
    // release it.
    auto busy = storage->removeProtectedFile("files/a");
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().errnum(), EBUSY);
    EXPECT_EQ(busy.error().message(), "resource busy");
    EXPECT_TRUE(fs::exists(vault.disk("files/a.age")));
    open.release();
    ASSERT_TRUE(storage->removeProtectedFile("files/a"));
  }

  EXPECT_FALSE(fs::exists(vault.disk("files/a.age")));
  // Removing the file leaves its link record, now marked as having no file.
  EXPECT_EQ(storage->linkRecords(),
            (std::vector<LinkRecord>{{"files/a", false, "/mnt/a", {}}, {"files/b", true, "", {}}}));
  EXPECT_EQ(loadMetadata(root())->files.count("files/a"), 0u) << "the removal was saved";

  const std::string index = readIndex();
  // A second removal fails with ENOENT and leaves the saved index as it is.
  auto again = storage->removeProtectedFile("files/a");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().errnum(), ENOENT);
  EXPECT_EQ(readIndex(), index);

  // The namespace lock is free again afterwards.
  ASSERT_TRUE(storage->namespaceLock().try_lock());
  // This form is called with the namespace lock already held exclusively by the caller, who also
  // releases it.
  ASSERT_TRUE(storage->removeProtectedFileLocked("files/b"));
  storage->namespaceLock().unlock();
  EXPECT_FALSE(fs::exists(vault.disk("files/b.age")));
}

TEST(LockRelease, RunsOnceOnReleaseDestructionOrReplacement) {
  int calls = 0;
  {
    LockRelease r([&] { ++calls; });
    r.release();
    r.release();
  }
  EXPECT_EQ(calls, 1);
  {
    LockRelease a([&] { ++calls; });
    // The callback moves to b, so releasing a does nothing and the count rises to 2 when b leaves
    // the scope.
    LockRelease b(std::move(a));
    a.release();
    EXPECT_EQ(calls, 1);
  }
  EXPECT_EQ(calls, 2);
  LockRelease x([&] { calls += 10; });
  // Assigning over a pending release runs it first: 2 + 10 gives 12, and the new callback waits.
  x = LockRelease([&] { calls += 100; });
  EXPECT_EQ(calls, 12);
  // An empty LockRelease has nothing to run itself, but assigning it runs the one it replaces: 12
  // + 100 gives 112.
  x = LockRelease();
  EXPECT_EQ(calls, 112);
}

}  // namespace
}  // namespace cofrix::vault
