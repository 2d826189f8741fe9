/*
 * Checks the vault's index as text and as a loaded value. The first tests work in memory: how a
 * path becomes a key, and which bytes an index is encoded to, compared with a literal and with the
 * general JSON writer. The loading tests share a fixture that puts an index and stored files into
 * a temporary vault, then calls the loader. A load parses the index, refuses what it can't
 * represent, matches the entries with the stored files, and writes the index back only when that
 * matching changed something.
 */
#include "vault/metadata.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/json.h"
#include "support/pty.h"
#include "test_vault.h"
#include "vault/layout.h"

namespace cofrix::vault {
namespace {

namespace fs = std::filesystem;
using cofrix::testing::readFile;
using cofrix::testing::writeFile;
using testing::statOf;
using testing::TestVault;

// Gives the time in nanoseconds since the epoch, the unit the index stores: 5 s and 7 ns become
// 5000000007. The seconds are widened before the multiplication so that the product is computed in
// 64 bits.
int64_t mtimeOf(const std::string& path) {
  struct stat st = statOf(path);
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// The cleaning works on the text alone, so none of these paths has to exist. In "files/a/../b" the
// ".." takes "a" away, leaving "files/b"; the vault's root is the empty key, whether given as ""
// or ".".
TEST(MetadataKey, CleansLexically) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {".", ""},
      {"files", "files"},
      {"files/a/./b//c/", "files/a/b/c"},
      {"files/a/../b", "files/b"},
      {"./files/x", "files/x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(metadataKey(in), want) << in;
}

TEST(EncodeMetadata, ExactLayout) {
  // An empty index still writes "files" as an empty object, while "links" is left out altogether.
  EXPECT_EQ(encodeMetadata(Metadata{}), "{\n  \"version\": 1,\n  \"files\": {}\n}\n");

  Metadata m;
  // Modes are octal here but decimal in the JSON: 0644 is 420, 0600 is 384 and 0777 is 511.
  // Entries come out in byte order of their keys, so "files/B" precedes "files/a" although it was
  // added second.
  m.files["files/b"] = {3, 0644, -5};
  m.files["files/B"] = {1, 0600, 7};
  m.files["files/a<&>"] = {18446744073709551615u, 0777, 1700000000123456789};
  m.links["files/b"] = "/mnt/b";
  EXPECT_EQ(encodeMetadata(m),
            "{\n"
            "  \"version\": 1,\n"
            "  \"files\": {\n"
            "    \"files/B\": {\n"
            "      \"size\": 1,\n"
            "      \"mode\": 384,\n"
            "      \"mtime\": 7\n"
            "    },\n"
            "    \"files/a\\u003c\\u0026\\u003e\": {\n"
            "      \"size\": 18446744073709551615,\n"
            "      \"mode\": 511,\n"
            "      \"mtime\": 1700000000123456789\n"
            "    },\n"
            "    \"files/b\": {\n"
            "      \"size\": 3,\n"
            "      \"mode\": 420,\n"
            "      \"mtime\": -5\n"
            "    }\n"
            "  },\n"
            "  \"links\": {\n"
            "    \"files/b\": \"/mnt/b\"\n"
            "  }\n"
            "}\n");
}

// The same index built as a JSON value, for the house writer to lay out.
json::Value asJson(const Metadata& m) {
  json::Value files = json::Value::object();
  for (const auto& [key, meta] : m.files)
    files[key] = json::Value{{"size", meta.size}, {"mode", meta.mode}, {"mtime", meta.mtime}};
  json::Value doc{{"version", m.version}, {"files", files}};
  // The three optional members appear only when they hold something, as encodeMetadata does it.
  // The caller compares text, so their order counts too: links, linkStates, kept.
  if (!m.links.empty()) {
    json::Value links = json::Value::object();
    for (const auto& [key, target] : m.links) links[key] = target;
    doc["links"] = links;
  }
  if (!m.linkStates.empty()) {
    json::Value states = json::Value::object();
    for (const auto& [key, st] : m.linkStates)
      states[key] = json::Value{{"dev", st.dev}, {"ino", st.ino}, {"missingSince", st.missingSince}};
    doc["linkStates"] = states;
  }
  if (!m.kept.empty()) {
    json::Value kept = json::Value::object();
    // The nested meta is flattened: its size, mode and mtime stand beside path and keptAt in one
    // object.
    for (const auto& [id, k] : m.kept)
      kept[id] = json::Value{{"path", k.key},        {"keptAt", k.keptAt}, {"size", k.meta.size},
                             {"mode", k.meta.mode},  {"mtime", k.meta.mtime}};
    doc["kept"] = kept;
  }
  return doc;
}

TEST(EncodeMetadata, MatchesTheHouseJsonLayout) {
  Metadata empty;
  Metadata filesOnly;
  filesOnly.files["files/only"] = {0, 0, 0};
  Metadata linksOnly;
  linksOnly.links["files/l"] = "/mnt/\"quoted\"\n";
  Metadata mixed;
  // The encoder writes the version it is given; refusing an unsupported one is left to the loader.
  mixed.version = 7;
  // A byte that is not valid UTF-8 and a control character: both writers must treat them alike.
  mixed.files[std::string("files/bad\xff\x01utf8")] = {1, 2, -3};
  mixed.files["files/\u00e9t\u00e9 \u2028"] = {INT64_MAX, UINT32_MAX, INT64_MIN};
  mixed.files["files/z"] = {5, 0600, 5};
  mixed.links["files/z"] = "/mnt/z&<>";
  // A link with an empty target and no file entry is still written, since encoding doesn't check
  // one map against another.
  mixed.links["files/gone"] = "";
  mixed.linkStates["files/z"] = {UINT64_MAX, 7, INT64_MIN};
  mixed.linkStates["files/\"w\""] = {0, 0, 0};
  mixed.kept["0123456789abcdef"] = {"files/z&<>", INT64_MAX, {UINT64_MAX, 0777, -1}};
  mixed.kept["fedcba9876543210"] = {"files/y", 0, {0, 0, 0}};
  for (const Metadata* m : {&empty, &filesOnly, &linksOnly, &mixed})
    EXPECT_EQ(encodeMetadata(*m), json::encodeIndented(asJson(*m)));
}

class LoadMetadataTest : public ::testing::Test {
 protected:
  // Writes the text as it stands, without saveMetadata, so a test can supply layouts and errors
  // the encoder would not produce.
  void writeIndex(const std::string& json) { writeFile(metadataPath(vault.root()), json); }
  // The path includes the ".age" ending, which the index key lacks. The content is not a real age
  // file: the tests expect a load to leave an indexed size alone and to give a new entry size 0.
  void addEncrypted(const std::string& relative) {
    std::string p = vault.disk(relative);
    fs::create_directories(fs::path(p).parent_path());
    writeFile(p, "ciphertext");
  }
  TestVault vault;
};

TEST_F(LoadMetadataTest, ReadsAndRoundTrips) {
  addEncrypted("files/a.txt.age");
  addEncrypted("files/d/b.age");
  Metadata m;
  m.files["files/a.txt"] = {12, 0640, 99};
  m.files["files/d/b"] = {0, 0600, 1};
  m.links["files/a.txt"] = "/mnt/a.txt";
  // No stored file has this name, yet the link and its state below must survive the load. A link
  // state depends on its link, not on a file.
  m.links["files/gone"] = "/mnt/gone";
  m.linkStates["files/a.txt"] = {64769, 1234, 0};
  m.linkStates["files/gone"] = {64769, 99, 1700000000000000000};
  m.linkStates["files/no-link"] = {1, 2, 3};  // without its link: dropped
  m.kept["00000000000000aa"] = {"files/a.txt", 5, {3, 0600, 4}};
  m.kept["00000000000000bb"] = {"files/a.txt", 6, {3, 0600, 4}};  // its file is gone: dropped
  fs::create_directories(keptDir(vault.root()));
  writeFile(keptDir(vault.root()) + "/00000000000000aa.age", "ciphertext");
  writeFile(keptDir(vault.root()) + "/00000000000000cc.age", "no record: removed");
  ASSERT_TRUE(saveMetadata(vault.root(), m));
  auto loaded = loadMetadata(vault.root());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->version, 1);
  EXPECT_EQ(loaded->files, m.files);
  EXPECT_EQ(loaded->links, m.links);
  // From here m is trimmed to what the load should have left, one map at a time.
  m.linkStates.erase("files/no-link");
  EXPECT_EQ(loaded->linkStates, m.linkStates);
  m.kept.erase("00000000000000bb");
  EXPECT_EQ(loaded->kept, m.kept);
  EXPECT_FALSE(fs::exists(keptDir(vault.root()) + "/00000000000000cc.age"));
  EXPECT_TRUE(fs::exists(keptDir(vault.root()) + "/00000000000000aa.age"));
}

TEST_F(LoadMetadataTest, MissingMembersKeepDefaultsAndNamesIgnoreCase) {
  // Without this stored file, reconciliation would drop the entry and the at() below would throw.
  addEncrypted("files/x.age");
  writeIndex(R"({"FILES": {"files/x": {"Size": 5, "MODE": 420, "mTime": 9, "other": true}},
                 "links": null, "extra": [1]})");
  auto loaded = loadMetadata(vault.root());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->version, 1);
  EXPECT_EQ(loaded->files.at("files/x"), (FileMeta{5, 0644, 9}));
  EXPECT_TRUE(loaded->links.empty());
}

// Each of these fails before the stored files matter, so none are created. The numbers sit just
// outside their types: -1 for a uint64, and 4294967296, one more than a uint32 holds. A version of
// 0 is refused, though a missing one counts as 1.
TEST_F(LoadMetadataTest, Failures) {
  struct Case {
    std::string json;
    std::string message;
  };
  const Case cases[] = {
      {R"({"version": 2, "files": {}})", "unsupported metadata format version 2"},
      {R"({"version": 0})", "unsupported metadata format version 0"},
      {R"({"version": 1, "files": [1]})",
       "parse metadata: json: cannot unmarshal array into field files of type object"},
      {R"({"files": {"files/x": {"size": -1}}})",
       "parse metadata: json: cannot unmarshal number -1 into field size of type uint64"},
      {R"({"files": {"files/x": {"mode": 4294967296}}})",
       "parse metadata: json: cannot unmarshal number 4294967296 into field mode of type uint32"},
      {R"({"links": {"files/x": 3}})",
       "parse metadata: json: cannot unmarshal number into field links of type string"},
      {R"({"version": 1} x)", "parse metadata: invalid character 'x' after top-level value"},
  };
  for (const auto& c : cases) {
    writeIndex(c.json);
    auto loaded = loadMetadata(vault.root());
    ASSERT_FALSE(loaded) << c.json;
    EXPECT_EQ(loaded.error().message(), c.message) << c.json;
  }
}

TEST_F(LoadMetadataTest, SizeLimitAndMissingFile) {
  // Trailing spaces are valid JSON, so the padded document parses at exactly the limit, and one
  // more space is refused for its size alone.
  std::string exact = R"({"version": 1})";
  exact.resize(kMaxMetadataFile, ' ');
  writeIndex(exact);
  EXPECT_TRUE(loadMetadata(vault.root()));

  writeIndex(exact + " ");
  auto over = loadMetadata(vault.root());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "parse metadata: JSON document exceeds the maximum size");

  ASSERT_EQ(::unlink(metadataPath(vault.root()).c_str()), 0);
  auto missing = loadMetadata(vault.root());
  ASSERT_FALSE(missing);
  // The system's error number must survive the "open metadata: " prefix, so callers can tell a
  // missing index from a malformed one.
  EXPECT_EQ(missing.error().errnum(), ENOENT);
  EXPECT_TRUE(missing.error().message().starts_with("open metadata: ")) << missing.error().message();
}

TEST_F(LoadMetadataTest, ReconciliationAddsAndDropsThenRewrites) {
  addEncrypted("files/kept.age");
  addEncrypted("files/new/n.txt.age");
  Metadata m;
  m.files["files/kept"] = {42, 0755, 1234};  // differs from the file's time on purpose
  m.files["files/vanished"] = {1, 0600, 1};
  m.links["files/vanished"] = "/mnt/vanished";
  ASSERT_TRUE(saveMetadata(vault.root(), m));
  // Saving puts a new file in the old one's place, so a changed inode number reveals a rewrite.
  const ino_t before = statOf(metadataPath(vault.root())).st_ino;

  auto loaded = loadMetadata(vault.root());
  ASSERT_TRUE(loaded) << loaded.error().message();
  Metadata want;
  want.files["files/kept"] = {42, 0755, 1234};
  // A stored file without an entry gets size 0 here, mode 0600 and the modification time of the
  // encrypted file.
  want.files["files/new/n.txt"] = {0, 0600, mtimeOf(vault.disk("files/new/n.txt.age"))};
  want.links = m.links;  // links are never reconciled
  EXPECT_EQ(loaded->files, want.files);
  EXPECT_EQ(loaded->links, want.links);

  EXPECT_NE(statOf(metadataPath(vault.root())).st_ino, before) << "the index was not rewritten";
  EXPECT_EQ(readFile(metadataPath(vault.root())), encodeMetadata(want));
}

TEST_F(LoadMetadataTest, MatchingIndexIsNotRewritten) {
  // The entry's size 7 and time 5 match neither the ten stored bytes nor the file's own time, and
  // that alone must not cause a rewrite.
  addEncrypted("files/a.age");
  // Not in the canonical layout: a rewrite would be visible in the bytes too.
  const std::string index = R"({"version":1,"files":{"files/a":{"size":7,"mode":384,"mtime":5}}})";
  writeIndex(index);
  const ino_t before = statOf(metadataPath(vault.root())).st_ino;
  ASSERT_TRUE(loadMetadata(vault.root()));
  EXPECT_EQ(statOf(metadataPath(vault.root())).st_ino, before);
  EXPECT_EQ(readFile(metadataPath(vault.root())), index);
}

TEST_F(LoadMetadataTest, OnlyRegularAgeFilesAreIndexed) {
  addEncrypted("files/real.age");
  addEncrypted("files/plain.txt");
  addEncrypted("files/.age");  // would name its own directory
  addEncrypted("files/dir.age/inner.age");  // a directory with the ending is still a directory
  addEncrypted("files/.cofrix/deep.age");   // reserved only at the top of the vault
  // The link's target is itself indexed as "files/real", but the link must not add a second entry.
  ASSERT_EQ(::symlink("real.age", vault.disk("files/link.age").c_str()), 0);
  ASSERT_EQ(::mkdir(vault.disk("files/outside").c_str(), 0700), 0);
  addEncrypted("elsewhere/x.age");
  // Following this link to a directory would add "files/outside/sub/x". The target lies outside
  // the files tree, so it isn't indexed by its own path either.
  ASSERT_EQ(::symlink(vault.disk("elsewhere").c_str(), vault.disk("files/outside/sub").c_str()), 0);

  Metadata m;
  // The result says whether m was changed: true when the empty index is filled, false on the
  // second pass below.
  ASSERT_TRUE(reconcileMetadata(vault.root(), m).value());
  std::vector<std::string> keys;
  for (const auto& [key, meta] : m.files) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"files/.cofrix/deep", "files/dir.age/inner",
                                            "files/real"}));
  EXPECT_FALSE(reconcileMetadata(vault.root(), m).value()) << "a second pass changes nothing";
}

TEST_F(LoadMetadataTest, EncryptedTreeMustBeADirectory) {
  // rmdir succeeds only on an empty directory, so this has to come before anything is stored. The
  // index stays readable, which is why the error comes from the reconciling step.
  ASSERT_EQ(::rmdir(filesDir(vault.root()).c_str()), 0);
  auto missing = loadMetadata(vault.root());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().errnum(), ENOENT);
  EXPECT_TRUE(missing.error().message().starts_with("reconcile metadata: ")) << missing.error().message();

  writeFile(filesDir(vault.root()), "not a directory");
  auto notDir = loadMetadata(vault.root());
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().message(),
            "reconcile metadata: " + filesDir(vault.root()) + " is not a directory");
}

}  // namespace
}  // namespace cofrix::vault
