/*
 * Tests the index that records size, mode and time for each file key, and link targets beside
 * them. A test changes it through Storage and then compares two views: the one in memory
 * (fileMeta, fileKeys, linkRecords) and the one on disk (readIndex, saved). A change that can't be
 * saved is refused and memory stays as it was, except when a protected file has already been
 * removed: then its entry goes too, and the save stays pending until a later one succeeds. Renames
 * are also tried against an index filled to its limit.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "support/pty.h"
#include "test_vault.h"
#include "vault/layout.h"
#include "vault/storage.h"

namespace cofrix::vault {
namespace {

namespace fs = std::filesystem;
using cofrix::testing::readFile;
using cofrix::testing::writeFile;
using testing::TestVault;

class StorageIndexTest : public ::testing::Test {
 protected:
  std::string readIndex() const { return cofrix::testing::savedIndex(vault.root()); }
  std::vector<std::string> fileKeys() {
    return storage->readIndex([](const Metadata& m) {
      std::vector<std::string> keys;
      for (const auto& [key, meta] : m.files) keys.push_back(key);
      return keys;
    });
  }
  // The saved index as a fresh load reads it.
  Metadata saved() const {
    auto m = loadMetadata(vault.root());
    EXPECT_TRUE(m) << m.error().message();
    return m ? *m : Metadata{};
  }
  // Index entries need their encrypted files to survive a reload.
  void addFiles(std::initializer_list<std::string> keys) {
    for (const auto& key : keys) {
      fs::create_directories(fs::path(vault.disk(key)).parent_path());
      writeFile(vault.disk(key) + ".age", "");
      // Size 1, mode 0600 and time 1 are what later tests expect as FileMeta{1, 0600, 1} for
      // entries they haven't touched.
      ASSERT_TRUE(storage->setFileMeta(key, 1, 0600, 1));
    }
  }

  // The vault is declared before the storage that is loaded from it, so it is destroyed after it.
  TestVault vault;
  std::unique_ptr<Storage> storage = vault.load();
};

TEST_F(StorageIndexTest, SetFileMetaMasksTheModeAndSaves) {
  // The key is cleaned to files/x, and the mode keeps just its permission bits: 04755 loses the
  // setuid bit and becomes 0755, which the JSON shows as decimal 493.
  ASSERT_TRUE(storage->setFileMeta("files/./x", 10, 04755, 123));
  EXPECT_EQ(storage->fileMeta("files/x", nullptr), (FileMeta{10, 0755, 123}));
  // The whole text is compared, so this also pins the indentation, the order of the fields and the
  // absence of a links section when there are no links.
  EXPECT_EQ(readIndex(),
            "{\n  \"version\": 1,\n  \"files\": {\n    \"files/x\": {\n      \"size\": 10,\n"
            "      \"mode\": 493,\n      \"mtime\": 123\n    }\n  }\n}\n");
}

TEST_F(StorageIndexTest, FileMetaOfAnUnknownFile) {
  struct stat st {};
  // Seconds and nanoseconds join into one number: 1700000000 s and 42 ns give 1700000000000000042.
  // The mode is still 0600, although st_mode is zero here.
  st.st_mtim = {1700000000, 42};
  EXPECT_EQ(storage->fileMeta("files/none", &st), (FileMeta{0, 0600, 1700000000'000000042}));

  auto now = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // With no stat to fall back on, the time is the current one, so it is checked against a reading
  // of the clock on either side.
  const int64_t before = now();
  FileMeta m = storage->fileMeta("files/none", nullptr);
  EXPECT_EQ(m.size, 0u);
  EXPECT_EQ(m.mode, 0600u);
  EXPECT_GE(m.mtime, before);
  EXPECT_LE(m.mtime, now());
  EXPECT_TRUE(fileKeys().empty()) << "reading stores nothing";
}

TEST_F(StorageIndexTest, KeysAreWrittenInByteOrderAndLinksOnlyWhenPresent) {
  // Added out of order on purpose. By bytes 'B' comes before 'a', and '-' (0x2D) before '/'
  // (0x2F), so files/a- precedes files/a/z.
  addFiles({"files/b", "files/a/z", "files/B", "files/a-"});
  // The target is cleaned as text before it is stored: /mnt//x/../b becomes /mnt/b.
  ASSERT_TRUE(storage->setLinkTarget("files/b", "/mnt//x/../b"));
  std::string index = readIndex();
  const size_t positions[] = {index.find("\"files/B\""), index.find("\"files/a-\""),
                              index.find("\"files/a/z\""), index.find("\"files/b\"")};
  EXPECT_TRUE(std::is_sorted(std::begin(positions), std::end(positions))) << index;
  EXPECT_NE(index.find("\"links\": {\n    \"files/b\": \"/mnt/b\"\n  }\n}\n"), std::string::npos)
      << index;

  // An empty target erases the link, and the links section goes with the last one.
  ASSERT_TRUE(storage->setLinkTarget("files/b", ""));
  EXPECT_EQ(readIndex().find("links"), std::string::npos);
}

TEST_F(StorageIndexTest, SetLinkTargetNeedsAFileEntry) {
  const std::string before = readIndex();
  auto r = storage->setLinkTarget("files/ghost", "/mnt/ghost");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "file does not exist");
  EXPECT_EQ(r.error().errnum(), ENOENT);
  EXPECT_EQ(readIndex(), before);
  EXPECT_TRUE(storage->linkRecords().empty());

  EXPECT_TRUE(storage->setLinkTarget("files/ghost", "")) << "clearing needs no entry";
}

TEST_F(StorageIndexTest, RemoveFileMetaKeepsTheLink) {
  addFiles({"files/a"});
  ASSERT_TRUE(storage->setLinkTarget("files/a", "/mnt/a"));
  ASSERT_TRUE(storage->removeFileMeta("files/a"));
  ASSERT_TRUE(storage->removeFileMeta("files/never")) << "an absent key is no error";
  // The second field says whether the key has a file entry. It is false here, since the link alone
  // remains.
  EXPECT_EQ(storage->linkRecords(), (std::vector<LinkRecord>{{"files/a", false, "/mnt/a", {}}}));
  Metadata want;
  want.links["files/a"] = "/mnt/a";
  EXPECT_EQ(readIndex(), encodeMetadata(want));
}

TEST_F(StorageIndexTest, LinkRecordsMergeBothMapsSorted) {
  addFiles({"files/c", "files/a"});
  ASSERT_TRUE(storage->setLinkTarget("files/c", "/mnt/c"));
  // changeIndex doesn't ask for a file entry as setLinkTarget does, so it can build a link without
  // a file. An empty target means erase, which is why files/0 yields no record at all.
  IndexChange odd;
  odd.links["files/b"] = "/mnt/b";  // link without a file
  odd.links["files/0"] = "";        // nothing at all
  ASSERT_TRUE(storage->changeIndex(odd));
  EXPECT_EQ(storage->linkRecords(), (std::vector<LinkRecord>{{"files/a", true, "", {}},
                                                             {"files/b", false, "/mnt/b", {}},
                                                             {"files/c", true, "/mnt/c", {}}}));
}

TEST_F(StorageIndexTest, RenamingADirectoryMovesOnlyItsOwnEntries) {
  // files/ab/w shares the leading letters of files/a but lies in another directory, and files/a is
  // a protected file whose name is also that of the directory. Neither may move.
  addFiles({"files/a/x", "files/a/y/z", "files/ab/w", "files/a"});
  ASSERT_TRUE(storage->setLinkTarget("files/a/x", "/mnt/a/x"));
  ASSERT_TRUE(storage->renameEntry("files/a", "files/./b", true));
  EXPECT_EQ(fileKeys(), (std::vector<std::string>{"files/a", "files/ab/w", "files/b/x", "files/b/y/z"}));
  EXPECT_EQ(storage->fileMeta("files/b/y/z", nullptr), (FileMeta{1, 0600, 1}));
  EXPECT_EQ(storage->linkRecords()[0], (LinkRecord{"files/a", true, "", {}}));
  EXPECT_NE(readIndex().find("\"files/b/y/z\""), std::string::npos) << "the move was saved";
}

TEST_F(StorageIndexTest, RenamingAProtectedFileLeavesItsLinkBehind) {
  addFiles({"files/old", "files/new"});
  // Values unlike those from addFiles, so that the entry found under files/new can be seen to come
  // from files/old.
  ASSERT_TRUE(storage->setFileMeta("files/old", 5, 0640, 55));
  ASSERT_TRUE(storage->setLinkTarget("files/old", "/mnt/old"));
  ASSERT_TRUE(storage->renameEntry("files/old", "files/new", false));
  EXPECT_EQ(storage->fileMeta("files/new", nullptr), (FileMeta{5, 0640, 55})) << "replaced";
  // The link stays under the old key, which now has no file entry, and the new key doesn't gain
  // one.
  EXPECT_EQ(storage->linkRecords(), (std::vector<LinkRecord>{{"files/new", true, "", {}},
                                                             {"files/old", false, "/mnt/old", {}}}));

  const std::string before = readIndex();
  auto missing = storage->renameEntry("files/missing", "files/other", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().errnum(), ENOENT);
  EXPECT_EQ(fileKeys(), std::vector<std::string>{"files/new"});
  EXPECT_EQ(readIndex(), before) << "nothing moved, nothing changed";
}

// The index is full, and `inDir` of its longest entries are under files/d;
// the rest keep names just as long elsewhere.
IndexChange fullIndexWithADirectory(size_t inDir) {
  IndexChange fill = testing::fillingChange("files/d/" + std::string(3998, 'k'));
  IndexChange moved;
  size_t kept = 0;
  // Index 6 is the d in files/d/, so an entry past the quota moves to files/x/ with a key of the
  // same length, and the index stays as full as before. With inDir 3, the fourth match is the
  // first to move; with SIZE_MAX none does.
  for (auto& [key, meta] : fill.files) {
    std::string at = key;
    if (key.starts_with("files/d/") && ++kept > inDir) at[6] = 'x';
    moved.files[at] = meta;
  }
  return moved;
}

TEST_F(StorageIndexTest, ADirectoryRenameNeedsRoomOnlyForWhatTheIndexHoldsAfterIt) {
  // A few entries are journaled; a directory of nearly the whole index is
  // more than one full write of old and new names together can hold.
  for (size_t inDir : {size_t{3}, SIZE_MAX}) {
    TestVault full;
    auto store = full.load();
    // The directory must exist on disk for the rename to move it; the filled entries exist in the
    // index alone.
    fs::create_directories(full.disk("files/d"));
    const IndexChange fill = fullIndexWithADirectory(inDir);
    ASSERT_TRUE(store->changeIndex(fill));
    const long count = std::count_if(fill.files.begin(), fill.files.end(), [](const auto& e) {
      return e.first.starts_with("files/d/");
    });

    const std::string before = cofrix::testing::savedIndex(full.root());
    // The directory name grows from 1 to 200 characters, so each moved key needs 199 more bytes,
    // which a full index doesn't have.
    auto refused = store->renameEntry("files/d", "files/" + std::string(200, 'd'), true);
    ASSERT_FALSE(refused) << inDir;
    EXPECT_TRUE(refused.error().is(ErrIndexFull)) << refused.error().message();
    EXPECT_TRUE(refused.error().message().starts_with("rename files/d files/ddd"));
    EXPECT_EQ(cofrix::testing::savedIndex(full.root()), before) << "nothing changed";
    EXPECT_TRUE(fs::is_directory(full.disk("files/d")));

    // files/e is as long as files/d, so the index afterwards is no larger and the rename must
    // pass, even where old and new names together wouldn't fit.
    ASSERT_TRUE(store->renameEntry("files/d", "files/e", true)) << inDir;
    EXPECT_TRUE(fs::is_directory(full.disk("files/e")));
    const Metadata saved = *readMetadata(full.root());
    auto under = [&](const char* dir) {
      return std::count_if(saved.files.begin(), saved.files.end(),
                           [&](const auto& e) { return e.first.starts_with(dir); });
    };
    EXPECT_EQ(under("files/e/"), count);
    EXPECT_EQ(under("files/d/"), 0);
    EXPECT_EQ(saved.files.size(), fill.files.size());
    // What was written must equal what is in memory, entry for entry.
    EXPECT_EQ(encodeMetadata(saved), encodeMetadata(store->readIndex([](const Metadata& m) { return m; })));
  }
}

TEST_F(StorageIndexTest, AFailedChangeIsNotMadeAndAMadeOneWaitsForTheNextSave) {
  addFiles({"files/a", "files/b"});
  // Directories in the places of the journal and of metadata.json make
  // every save fail: the journal cannot be opened, and a full write cannot
  // be renamed into place.
  const std::string index = metadataPath(vault.root());
  const std::string journal = journalPath(vault.root());
  // fs::remove returns true only if the journal was there, so this also checks the starting state.
  ASSERT_TRUE(fs::remove(journal));
  // The entry inside keeps the directory from being empty.
  fs::create_directories(journal + "/occupied");
  const std::string before = readFile(index);
  // The good index is moved aside rather than deleted, so that its contents can be compared after
  // the failed save.
  ASSERT_EQ(::rename(index.c_str(), (index + ".saved").c_str()), 0);
  fs::create_directories(index + "/occupied");

  auto r = storage->setFileMeta("files/a", 9, 0644, 9);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().errnum(), EISDIR) << r.error().message();
  EXPECT_EQ(storage->fileMeta("files/a", nullptr), (FileMeta{1, 0600, 1})) << "not made";
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(internalDir(vault.root())))
    left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"config.json", "metadata.journal", "metadata.json",
                                            "metadata.json.saved"}))
      << "no temporary file is left behind";
  EXPECT_EQ(readFile(index + ".saved"), before);

  // Once the file is gone, so is its entry, saved or not.
  ASSERT_TRUE(storage->removeProtectedFile("files/b"));
  EXPECT_FALSE(fs::exists(vault.disk("files/b.age")));
  EXPECT_EQ(fileKeys(), std::vector<std::string>{"files/a"});
  EXPECT_TRUE(storage->indexPending());

  fs::remove_all(index);
  fs::remove_all(journal);
  // With the obstacles gone, the save for this unrelated change also writes out the pending
  // removal.
  ASSERT_TRUE(storage->setLinkTarget("files/a", "/mnt/a"));
  EXPECT_FALSE(storage->indexPending());
  Metadata m = saved();
  EXPECT_EQ(m.files, (std::map<std::string, FileMeta>{{"files/a", FileMeta{1, 0600, 1}}}));
  EXPECT_EQ(m.links.at("files/a"), "/mnt/a");
}

}  // namespace
}  // namespace cofrix::vault
