// What a crash of the service leaves in a vault, and what the next start
// makes of it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "age/age.h"
#include "base/fileio.h"
#include "support/pty.h"
#include "test_vault.h"
#include "vault/layout.h"
#include "vault/stale_temporaries.h"

namespace cofrix::vault {
namespace {

namespace fs = std::filesystem;
using cofrix::testing::readFile;
using cofrix::testing::writeFile;
using testing::TestVault;

// Stores `plaintext` for `virtualPath` as persistFile does, but dies before
// the index is saved.
void storeWithoutIndex(const TestVault& vault, const std::string& virtualPath, size_t size) {
  std::vector<uint8_t> out;
  VectorSink sink(out);
  auto recipient = vault.identity().recipient();
  const age::Recipient* recipients[] = {&recipient};
  auto enc = age::Encryptor::begin(sink, recipients);
  ASSERT_TRUE(enc);
  ASSERT_TRUE(enc->write(std::vector<uint8_t>(size, 'n')));
  ASSERT_TRUE(enc->close());
  ASSERT_TRUE(writeFileAtomic(vault.disk(virtualPath + ".age"), out, 0600));
}

TEST(CrashRecovery, SizesFollowTheStoredFilesAfterAnInterruptedSave) {
  TestVault vault;
  {
    auto storage = vault.load();
    ASSERT_TRUE(storage->persistFile("files/report", std::vector<uint8_t>(200000, 'o'), {0, 0640, 5}));
    ASSERT_TRUE(storage->persistFile("files/same", std::vector<uint8_t>(10, 's'), {0, 0600, 6}));
  }
  storeWithoutIndex(vault, "files/report", 300000);
  fs::create_directories(vault.disk("files/new"));
  storeWithoutIndex(vault, "files/new/unindexed", 70000);

  auto storage = vault.load();
  EXPECT_EQ(storage->fileMeta("files/report", nullptr).size, 300000u);
  EXPECT_EQ(storage->fileMeta("files/report", nullptr).mode, 0640u) << "the rest is kept";
  EXPECT_EQ(storage->fileMeta("files/new/unindexed", nullptr).size, 70000u);
  EXPECT_EQ(storage->fileMeta("files/same", nullptr).size, 10u);
  auto plain = storage->decryptFileWithIdentity("files/report", vault.identity());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->size(), 300000u);

  // The correction is saved, so the next start agrees without a rewrite.
  auto saved = loadMetadata(vault.root());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->files.at("files/report").size, 300000u);
}

// A rename over an existing name (a file, or a directory onto an empty
// one), cut by a crash after its index record, or after its disk move too:
// each name keeps the mode and time of what it holds on disk.
TEST(CrashRecovery, ARenameCutShortKeepsEachNamesModeAndTime) {
  struct Case {
    bool directory;
    bool moved;
  };
  for (const Case c : {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
    SCOPED_TRACE(std::string(c.directory ? "a directory" : "a file") +
                 (c.moved ? ", moved on disk" : ", not moved on disk"));
    TestVault vault;
    const std::string inA = c.directory ? "files/a/x" : "files/a";
    const std::string inB = c.directory ? "files/b/x" : "files/b";
    const std::string diskA = vault.disk(c.directory ? "files/a" : "files/a.age");
    const std::string diskB = vault.disk(c.directory ? "files/b" : "files/b.age");
    const FileMeta aMeta{1, 0644, 1'300'000'000'000'000'000};
    const FileMeta bMeta{1, 0600, 1'000'000'000'000'000'000};
    {
      auto storage = vault.load();
      if (c.directory) {
        fs::create_directories(diskA);
        fs::create_directories(diskB);
      }
      ASSERT_TRUE(storage->persistFile(inA, std::vector<uint8_t>(1, 'a'), aMeta));
      if (!c.directory) {
        ASSERT_TRUE(storage->persistFile(inB, std::vector<uint8_t>(1, 'b'), bMeta));
      }
      const std::string replaced = c.directory ? "" : readFile(diskB);
      ASSERT_TRUE(storage->renameEntry("files/a", "files/b", c.directory));
      if (!c.moved) {
        // The disk as a crash before the move leaves it: both names as they were.
        fs::rename(diskB, diskA);
        if (c.directory) fs::create_directory(diskB);
        if (!c.directory) writeFile(diskB, replaced);
      }
    }  // dropped without a word, as a killed service leaves it
    auto storage = vault.load();
    auto index = loadMetadata(vault.root());
    ASSERT_TRUE(index) << index.error().message();
    if (c.moved) {
      EXPECT_EQ(storage->fileMeta(inB, nullptr), aMeta);
      EXPECT_FALSE(index->files.contains(inA));
    } else {
      EXPECT_EQ(storage->fileMeta(inA, nullptr), aMeta);
      if (c.directory) {
        EXPECT_FALSE(index->files.contains(inB));
      } else {
        EXPECT_EQ(storage->fileMeta(inB, nullptr), bMeta) << "the replaced file kept its own";
      }
    }
  }
}

// Moved away and back before a crash: the source's name holds the file
// again, yet both moves were made.
TEST(CrashRecovery, ARenameAndItsWayBackBothReplay) {
  TestVault vault;
  const FileMeta meta{1, 0640, 5};
  {
    auto storage = vault.load();
    ASSERT_TRUE(storage->persistFile("files/a", std::vector<uint8_t>(1, 'a'), meta));
    ASSERT_TRUE(storage->renameEntry("files/a", "files/b", false));
    ASSERT_TRUE(storage->renameEntry("files/b", "files/a", false));
  }
  EXPECT_EQ(vault.load()->fileMeta("files/a", nullptr), meta);
}

TEST(CrashRecovery, StaleTemporariesAreRemovedAndNothingElse) {
  TestVault vault;
  fs::create_directories(vault.disk("files/d/e"));
  fs::create_directories(vault.disk("files/.cofrix-tmp-9"));
  const std::vector<std::string> stale = {
      ".cofrix/.cofrix-config-123",
      "files/.cofrix-tmp-1",
      "files/d/e/.cofrix-tmp-4294967295",
  };
  const std::vector<std::string> kept = {
      ".cofrix/.cofrix-tmp-1",          // only contents are written that way
      ".cofrix/.cofrix-config-x",       // not a name the program makes
      "files/.cofrix-config-2",         // the index is not written there
      "files/.cofrix-tmp-",             //
      "files/.cofrix-tmp-7.age",        // a protected file a user named so
      "files/d/.cofrix-tmp-12a",        //
      "files/.cofrix-tmp-9/inner.age",  // a directory is never a temporary file
      "files/d/e/x.age",
  };
  for (const auto& p : stale) writeFile(vault.disk(p), "t");
  for (const auto& p : kept) writeFile(vault.disk(p), "k");
  fs::create_symlink(vault.disk("files/d/e"), vault.disk("files/link"));
  writeFile(vault.root() + "/../outside", "o");
  fs::create_symlink(vault.root() + "/../outside", vault.disk("files/.cofrix-tmp-5"));

  auto swept = removeStaleTemporaries(vault.root());
  ASSERT_TRUE(swept) << swept.error().message();
  EXPECT_TRUE(swept->failures.empty());
  std::vector<std::string> removed;
  for (const auto& p : stale) {
    removed.push_back(vault.disk(p));
    EXPECT_FALSE(fs::exists(vault.disk(p))) << p;
  }
  std::sort(removed.begin(), removed.end());
  std::vector<std::string> reported = swept->removed;
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, removed);
  for (const auto& p : kept) EXPECT_EQ(readFile(vault.disk(p)), "k") << p;
  EXPECT_TRUE(fs::is_symlink(vault.disk("files/.cofrix-tmp-5")));
  EXPECT_EQ(readFile(vault.root() + "/../outside"), "o");
  EXPECT_TRUE(fs::exists(vault.disk(".cofrix/config.json")));
}

}  // namespace
}  // namespace cofrix::vault
