// The index's journal: each change is one synced record, what a crash
// leaves is read back, journals that no longer apply and a record cut short
// are passed by, the journal stays bounded, and the index never grows past
// what the loader reads.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/pty.h"
#include "test_vault.h"
#include "base/text.h"
#include "vault/index_room.h"
#include "vault/index_store.h"
#include "vault/layout.h"

namespace cofrix::vault {
namespace {

namespace fs = std::filesystem;
using cofrix::testing::readFile;
using cofrix::testing::writeFile;
using testing::TestVault;

IndexChange setFile(const std::string& key, FileMeta meta) {
  IndexChange change;
  change.files[key] = meta;
  return change;
}

Metadata snapshot(const IndexStore& store) {
  return store.read([](const Metadata& m) { return m; });
}

IndexChange removeFile(const std::string& key) {
  IndexChange change;
  change.files[key] = std::nullopt;
  return change;
}

class IndexStoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<IndexStore> open() {
    auto store = IndexStore::open(vault.root());
    EXPECT_TRUE(store) << store.error().message();
    return store ? std::move(*store) : nullptr;
  }
  // Entries keep their place through a load only with a stored file.
  void touch(const std::string& key) {
    fs::create_directories(fs::path(vault.disk(key)).parent_path());
    writeFile(vault.disk(key) + ".age", "");
  }
  std::string index() const { return readFile(metadataPath(vault.root())); }
  std::string journal() const { return readFile(journalPath(vault.root())); }

  TestVault vault;
};

TEST_F(IndexStoreTest, ChangesOutliveACrashInTheJournalAndTheNextLoadFoldsThemIn) {
  // files/c is removed again, and so is its stored file.
  for (const char* key : {"files/a", "files/b"}) touch(key);
  Metadata want;
  {
    auto store = open();
    const std::string untouched = index();
    ASSERT_TRUE(store->commit(setFile("files/a", {5, 0644, 7})));
    ASSERT_TRUE(store->commit(setFile("files/b", {6, 0600, 8})));
    ASSERT_TRUE(store->commit(setFile("files/c", {1, 0700, 9})));
    ASSERT_TRUE(store->commit(removeFile("files/c")));
    IndexChange link;
    link.links["files/b"] = "/home/ann/.netrc";
    link.linkStates["files/b"] = LinkState{2049, 77, 0};
    ASSERT_TRUE(store->commit(link));
    IndexChange missing;
    missing.linkStates["files/b"] = LinkState{2049, 77, 123456789};
    ASSERT_TRUE(store->commit(missing));
    EXPECT_EQ(index(), untouched) << "a change costs a record, not the whole index";
    want = snapshot(*store);
  }  // dropped without a word, as a killed service leaves it
  auto read = readMetadata(vault.root());
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(encodeMetadata(*read), encodeMetadata(want));

  auto reopened = open();
  EXPECT_EQ(encodeMetadata(snapshot(*reopened)), encodeMetadata(want));
  EXPECT_EQ(index(), encodeMetadata(want)) << "the load wrote the journal's changes in";
  EXPECT_EQ(journal().find("files/"), std::string::npos) << "and started the journal over";
}

TEST_F(IndexStoreTest, AJournalOverAnEarlierIndexIsPassedBy) {
  touch("files/a");
  auto store = open();
  ASSERT_TRUE(store->commit(setFile("files/a", {1, 0600, 1})));
  const std::string early = journal();
  ASSERT_TRUE(store->compact());
  ASSERT_TRUE(store->commit(setFile("files/a", {1, 0644, 2})));
  ASSERT_TRUE(store->compact());
  // As if a crash came between writing metadata.json and starting the new
  // journal, with an older one left in place.
  writeFile(journalPath(vault.root()), early);
  EXPECT_EQ(snapshot(*open()).files.at("files/a"), (FileMeta{1, 0644, 2}));
}

TEST_F(IndexStoreTest, ARecordCutShortIsIgnored) {
  touch("files/a");
  {
    auto store = open();
    ASSERT_TRUE(store->commit(setFile("files/a", {3, 0640, 3})));
  }
  const std::string whole = journal();
  writeFile(journalPath(vault.root()), whole + R"({"files":{"files/a":{"si)");
  auto store = open();
  EXPECT_EQ(snapshot(*store).files.at("files/a"), (FileMeta{3, 0640, 3}));
  EXPECT_TRUE(store->loadNotes().empty());
}

// What a damaged journal still gives: the records that parse, as long as it
// names the index; the journal itself is kept aside when records of it were
// left out, and the load says so.
TEST_F(IndexStoreTest, ADamagedJournalGivesWhatItCanAndIsKept) {
  const std::vector<std::string> keys = {"files/a", "files/b", "files/c"};
  Metadata before;
  std::vector<std::string> records;
  for (size_t i = 0; i < keys.size(); ++i) {
    touch(keys[i]);
    before.files[keys[i]] = FileMeta{0, 0600, 9};
    records.push_back(encodeChange(setFile(keys[i], {0, static_cast<uint32_t>(0700 + i), 9})));
  }
  auto digest = saveMetadata(vault.root(), before);
  ASSERT_TRUE(digest);
  const auto header = [](const std::string& base) {
    return R"({"journal":1,"base":")" + base + "\"}\n";
  };
  const std::string current = header(hexEncode(*digest));
  const std::string all = records[0] + records[1] + records[2];
  struct Case {
    std::string name;
    std::string journal;
    std::string replayed;  // which of a, b, c
    std::string kept;      // the suffix of the journal kept aside
    std::string note;      // the load's words
    std::string keptNote;  // status's and doctor's
  };
  const Case cases[] = {
      {"an unparsable last record", current + records[0] + records[1] + "{\"files\":{\"fil\n",
       "ab", "", "dropped its last record (record 3), which does not parse", ""},
      {"a damaged record in the middle", current + records[0] + "garbage\n" + records[2], "ac",
       ".damaged", "DAMAGED: record 2 does not parse and was not replayed; 2 records", "damaged, 2 records replayed, record 2 not"},
      {"no header", all, "", ".damaged",
       "its first line is not a journal header; none of its 3 records replayed",
       "its first line is not a journal header, its 3 records not replayed"},
      {"a header over another index", header(std::string(64, '0')) + all, "", ".stale",
       "a stale journal of 3 records", "stale, its 3 records not replayed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto again = saveMetadata(vault.root(), before);
    ASSERT_TRUE(again && *again == *digest);
    for (const char* kind : {".damaged", ".stale"}) fs::remove(journalPath(vault.root()) + kind);
    writeFile(journalPath(vault.root()), c.journal);

    auto store = open();
    ASSERT_TRUE(store);
    const Metadata m = snapshot(*store);
    for (size_t i = 0; i < keys.size(); ++i) {
      const bool replayed = c.replayed.find(static_cast<char>('a' + i)) != std::string::npos;
      EXPECT_EQ(m.files.at(keys[i]).mode, replayed ? 0700 + i : 0600u) << keys[i];
    }
    std::string notes;
    for (const auto& n : store->loadNotes()) notes += n + "\n";
    EXPECT_NE(notes.find(c.note), std::string::npos) << notes;
    const std::vector<std::string> kept = describeKeptJournals(vault.root());
    if (c.kept.empty()) {
      EXPECT_TRUE(kept.empty());
      continue;
    }
    EXPECT_EQ(readFile(journalPath(vault.root()) + c.kept), c.journal) << "kept as it was";
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_NE(kept[0].find(c.keptNote), std::string::npos) << kept[0];
    EXPECT_EQ(journal().find("files/"), std::string::npos) << "a new journal was started";
  }

  // A journal of a later program is not this one's to set aside.
  writeFile(journalPath(vault.root()), R"({"journal":2,"base":"00"})" "\n");
  auto later = IndexStore::open(vault.root());
  ASSERT_FALSE(later);
  EXPECT_NE(later.error().message().find("unsupported metadata journal version 2"), std::string::npos)
      << later.error().message();
}

TEST_F(IndexStoreTest, TheJournalStaysBoundedAndTheIndexCatchesUp) {
  auto store = open();
  const std::string longName(900, 'x');
  // About 1 KiB a record: well past the smallest journal before the end.
  for (int i = 0; i < 400; ++i) {
    const std::string key = "files/" + longName + std::to_string(i % 10);
    ASSERT_TRUE(store->commit(setFile(key, {static_cast<uint64_t>(i), 0600, i})));
    ASSERT_LE(fs::file_size(journalPath(vault.root())), (256u << 10) + 2048) << i;
  }
  auto read = readMetadata(vault.root());
  ASSERT_TRUE(read);
  EXPECT_EQ(encodeMetadata(*read), encodeMetadata(snapshot(*store)));
  EXPECT_NE(index().find(longName), std::string::npos) << "metadata.json was written meanwhile";
}

TEST_F(IndexStoreTest, TheIndexNeverGrowsPastWhatTheLoaderReads) {
  auto store = open();
  // Long keys fill the 16 MiB with a few thousand entries.
  const std::string stem = "files/" + std::string(4000, 'k');
  const IndexChange fill = testing::fillingChange(stem);
  ASSERT_TRUE(store->commit(fill));
  const std::string before = encodeMetadata(snapshot(*store));

  auto refused = store->commit(setFile(stem + "-more", {0, 0600, 0}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrIndexFull)) << refused.error().message();
  EXPECT_EQ(encodeMetadata(snapshot(*store)), before) << "nothing changed";

  // Numbers of any width still fit: only new entries are refused.
  ASSERT_TRUE(store->commit(setFile(stem + "-0000", {UINT64_MAX, 0777, INT64_MIN})));
  ASSERT_TRUE(store->compact());
  EXPECT_LE(fs::file_size(metadataPath(vault.root())), kMaxMetadataFile);
  auto read = readMetadata(vault.root());
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->files.size(), fill.files.size());

  ASSERT_TRUE(store->commit(removeFile(stem + "-0001")));
  EXPECT_TRUE(store->commit(setFile(stem + "-more", {0, 0600, 0}))) << "room again";
}

TEST_F(IndexStoreTest, FilesCopiedInPastTheCapAreLeftOutAndTheRestIsKept) {
  touch("files/a");
  {
    auto store = open();
    ASSERT_TRUE(store->commit(setFile("files/a", {3, 0640, 3})));
  }
  // Stored files with long paths copied in by hand: a few thousand fill the
  // index, and these are enough for metadata.json too to be over the cap.
  std::string deep = "files";
  for (char c = 'a'; c < 'a' + 14; ++c) deep += "/" + std::string(250, c);
  fs::create_directories(vault.disk(deep));
  std::vector<std::string> copied;
  for (size_t bound = 0; bound < kMaxMetadataFile + (kMaxMetadataFile >> 6);) {
    char name[16];
    std::snprintf(name, sizeof name, "/f-%05zu", copied.size());
    copied.push_back(deep + name);
    writeFile(vault.disk(copied.back()) + ".age", "");
    bound += fileEntryBound(copied.back());
  }

  for (int load = 0; load < 2; ++load) {
    auto store = open();
    ASSERT_TRUE(store) << load;
    const std::vector<std::string>& out = store->leftOut();
    ASSERT_FALSE(out.empty());
    EXPECT_TRUE(std::equal(out.begin(), out.end(), copied.end() - out.size())) << "the last ones";
    const Metadata m = snapshot(*store);
    EXPECT_EQ(m.files.size(), copied.size() - out.size() + 1);
    EXPECT_EQ(m.files.at("files/a"), (FileMeta{3, 0640, 3}));
    EXPECT_FALSE(m.files.contains(out.front()));
    EXPECT_LE(encodedSizeBound(m), kMaxMetadataFile);
    EXPECT_GT(encodedSizeBound(m) + fileEntryBound(out.front()), kMaxMetadataFile)
        << "no more left out than needed";
    auto saved = readMetadata(vault.root());
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(unindexedFiles(vault.root(), *saved).value(), out);
  }
}

}  // namespace
}  // namespace cofrix::vault
