/*
 * Creates real vaults in a temporary directory and drives them through their life: creation,
 * unlocking, a change of passphrase, and recovery from an interrupted or failed creation.
 * Passphrases come from a scripted prompter, which hands out its answers in order and records each
 * request, so the tests can check both the results and what was asked. The remaining tests cover
 * the parsing of the public and private configs and the atomic file writing.
 */
#include "vault/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "age/age.h"
#include "base/fileio.h"
#include "support/pty.h"
#include "support/scripted_prompter.h"
#include "vault/layout.h"
#include "vault/private_config.h"

namespace cofrix::vault {
namespace {

namespace fs = std::filesystem;
using cofrix::testing::readFile;
using cofrix::testing::ScriptedPrompter;
using cofrix::testing::TempDir;
using cofrix::testing::writeFile;

const Context kCtx = Context::background();

mode_t modeOf(const std::string& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Drops the file type and keeps the permission bits with setuid, setgid and sticky.
  return st.st_mode & 07777;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(out.begin(), out.end());
  return out;
}

// The vault path lies inside the temporary directory and does not exist until a test creates it,
// so each test starts without a vault.
class VaultTest : public ::testing::Test {
 protected:
  std::string vault() const { return dir / "vault"; }
  void create(const std::string& passphrase = "pass phrase") {
    // Creation asks twice, once to choose and once to confirm, hence the same answer two times.
    ScriptedPrompter p({passphrase, passphrase});
    auto r = initVolume(kCtx, vault(), p);
    ASSERT_TRUE(r) << r.error().message();
  }
  TempDir dir;
};

TEST_F(VaultTest, CreatesTheLayoutWithExactFiles) {
  ScriptedPrompter p({"pass phrase", "pass phrase"});
  ASSERT_TRUE(initVolume(kCtx, vault(), p));
  ASSERT_EQ(p.asked.size(), 2u);
  EXPECT_EQ(p.asked[0].description, "Choose the passphrase for the new cofrix volume");
  EXPECT_EQ(p.asked[1].description, "Confirm the passphrase for the new cofrix volume");
  EXPECT_EQ(p.asked[0].operation, "initialize");
  EXPECT_EQ(p.asked[0].path, vault());

  EXPECT_EQ(entries(vault()), (std::vector<std::string>{".cofrix", "files"}));
  // The listing is compared whole, so a temporary file left behind by the creation would fail
  // here.
  EXPECT_EQ(entries(internalDir(vault())),
            (std::vector<std::string>{"config.json", "identity.age", "metadata.json"}));
  EXPECT_EQ(modeOf(vault()), 0700u);
  EXPECT_EQ(modeOf(internalDir(vault())), 0700u);
  EXPECT_EQ(modeOf(filesDir(vault())), 0700u);
  for (auto f : {publicConfigPath(vault()), identityPath(vault()), metadataPath(vault())})
    EXPECT_EQ(modeOf(f), 0600u) << f;

  std::string config = readFile(publicConfigPath(vault()));
  // The recipient's 58 characters are Bech32: 32 key bytes are 256 bits, which take 52 characters
  // of 5 bits, and the checksum adds 6.
  EXPECT_TRUE(std::regex_match(config, std::regex("\\{\n  \"version\": 1,\n  \"volumeId\": \"[0-9a-f]{32}\",\n"
                                                  "  \"recipient\": \"age1[0-9a-z]{58}\"\n\\}\n")))
      << config;
  EXPECT_EQ(readFile(metadataPath(vault())), "{\n  \"version\": 1,\n  \"files\": {}\n}\n");
  std::string identity = readFile(identityPath(vault()));
  // Searches instead of matching whole, since the encrypted payload follows the header. In
  // unpadded base64, 22 characters carry the 16-byte salt and 43 carry 32 bytes, the wrapped file
  // key with its tag. The 18 is the scrypt work factor, so a change of passphrase cost shows up
  // here.
  EXPECT_TRUE(std::regex_search(identity, std::regex("^age-encryption\\.org/v1\n-> scrypt [A-Za-z0-9+/]{22} 18\n"
                                                     "[A-Za-z0-9+/]{43}\n--- ")));
}

TEST_F(VaultTest, UnlockGivesTheIdentityOfThePublicRecipient) {
  create();
  PublicConfig config = *loadPublicConfig(vault());
  ScriptedPrompter p({"pass phrase"});
  // The 7 is the process id, which must reach the prompter unchanged.
  prompt::PromptRequest req{"/x", "read", 7, ""};
  auto plain = unlockPrivateConfig(kCtx, vault(), config, p, req);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(p.asked.at(0).pid, 7u);
  // The private config repeats the volume id of the public one; the two are compared when the
  // vault is unlocked.
  EXPECT_TRUE(std::regex_match(std::string(asText(plain->plaintext)),
                               std::regex("\\{\"version\":1,\"volumeId\":\"" + config.volumeId +
                                          "\",\"identity\":\"AGE-SECRET-KEY-1[0-9A-Z]{58}\"\\}")));
  // The recipient is derived from the decrypted secret, so this ties the two halves of the key
  // together.
  EXPECT_EQ(plain->identity.recipient().toString(), config.recipient);
}

TEST_F(VaultTest, WrongOrEmptyPassphraseIsExactlyIncorrectPassphrase) {
  create();
  PublicConfig config = *loadPublicConfig(vault());
  // An empty answer is treated as a wrong one, not as a cancelled prompt.
  for (std::string answer : {"wrong", ""}) {
    ScriptedPrompter p({answer});
    auto r = unlockPrivateConfig(kCtx, vault(), config, p, {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrIncorrectPassphrase));
    EXPECT_EQ(r.error().message(), "incorrect passphrase");
  }
  // With no answer scripted the prompter reports a cancellation, which must stay distinct from a
  // wrong passphrase.
  ScriptedPrompter cancelled({});
  auto r = unlockPrivateConfig(kCtx, vault(), config, cancelled, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(prompt::ErrAuthorizationCancelled));
}

TEST_F(VaultTest, IdentityFromAnotherVaultIsRefused) {
  // Both vaults share a passphrase, so the foreign identity file decrypts and only the comparison
  // with the public config can refuse it.
  create("same");
  std::string other = dir / "other";
  ScriptedPrompter p({"same", "same"});
  ASSERT_TRUE(initVolume(kCtx, other, p));
  fs::copy_file(identityPath(other), identityPath(vault()), fs::copy_options::overwrite_existing);
  ScriptedPrompter again({"same"});
  auto r = unlockPrivateConfig(kCtx, vault(), *loadPublicConfig(vault()), again, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "private config does not match public config");
}

TEST_F(VaultTest, PassphraseAnswersMustMatchAndNotBeEmpty) {
  struct Case { std::vector<std::string> answers; const char* expect; };
  // In the second row one answer is empty, yet the mismatch is what is reported; the empty
  // passphrase is named only when both answers agree.
  const Case cases[] = {
      {{"a", "b"}, "passphrases do not match"},
      {{"a", ""}, "passphrases do not match"},
      {{"", ""}, "passphrase cannot be empty"},
  };
  for (const Case& c : cases) {
    ScriptedPrompter p(c.answers);
    auto r = initVolume(kCtx, vault(), p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.expect);
    // The directory itself exists by now, and being empty it serves the next row as well.
    EXPECT_TRUE(entries(vault()).empty());
  }
}

TEST_F(VaultTest, VaultDirectoryMustBeEmptyOrAbsent) {
  std::string nested = dir / "a/b/vault";
  // Creates the missing parents too.
  ASSERT_TRUE(prepareVaultDirectory(nested));
  EXPECT_EQ(modeOf(nested), 0700u);

  // A hidden file is enough to make the directory count as not empty.
  writeFile(nested + "/.hidden", "x");
  auto r = prepareVaultDirectory(nested);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), nested + " is not empty");

  writeFile(dir / "file", "x");
  r = prepareVaultDirectory(dir / "file");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), (dir / "file") + " is not a directory");
}

// A killed init leaves a vault nobody can unlock and that holds nothing of
// the user's: init starts it over. Anything more is refused as before.
TEST_F(VaultTest, AVaultAKilledInitLeftIsStartedOver) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // below the vault
    bool startedOver;
  };
  // The deciding file is metadata.json: without it the creation never finished. Even then, a file
  // under "files" or an unknown entry beside the two directories prevents starting over.
  const Case cases[] = {
      {"config only", {".cofrix/config.json"}, true},
      {"no index yet", {".cofrix/config.json", ".cofrix/identity.age"}, true},
      {"with a temporary", {".cofrix/config.json", ".cofrix/.cofrix-config-7"}, true},
      {"finished", {".cofrix/config.json", ".cofrix/identity.age", ".cofrix/metadata.json"}, false},
      {"a protected file", {".cofrix/config.json", "files/a.age"}, false},
      {"something else", {".cofrix/config.json", "notes.txt"}, false},
  };
  for (const Case& c : cases) {
    const std::string v = dir / c.name;
    // Every row gets a "files" directory; an empty one does not stand in the way.
    fs::create_directories(v + "/files");
    for (const auto& f : c.files) {
      fs::create_directories(fs::path(v + "/" + f).parent_path());
      writeFile(v + "/" + f, "x");
    }
    auto r = prepareVaultDirectory(v);
    EXPECT_EQ(r.has_value(), c.startedOver) << c.name;
    // Success must leave the directory empty, and a refusal must not have emptied it.
    EXPECT_EQ(entries(v).empty(), c.startedOver) << c.name;
  }
}

TEST_F(VaultTest, FailedCreationRemovesWhatItMade) {
  ScriptedPrompter p({"pw", "pw"});
  // The hook runs as part of the creation, so its error fails the whole call and gains a prefix.
  // The contents are removed, while the directory stays.
  auto r = initVolume(kCtx, vault(), p,
                      [](int64_t, const std::string&, const std::string&,
                         const age::X25519Identity&) -> Result<void> { return fail("store refused"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "configure platform identity unlock: store refused");
  EXPECT_TRUE(fs::is_directory(vault()));
  EXPECT_TRUE(entries(vault()).empty());
}

TEST_F(VaultTest, OptionalIdentityHookNeverUndoesTheVault) {
  ScriptedPrompter p({"pw", "pw"});
  std::string seenRecipient;
  // Here the same refusal is handed back in the result beside a successful creation, in contrast
  // to initVolume, which undoes the vault.
  auto r = initVolumeWithOptionalIdentity(
      kCtx, vault(), p,
      [&](int64_t version, const std::string&, const std::string& recipient,
          const age::X25519Identity& id) -> Result<void> {
        EXPECT_EQ(version, 1);
        EXPECT_EQ(id.recipient().toString(), recipient);
        seenRecipient = recipient;
        return fail("store refused");
      });
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->hookSucceeded);
  ASSERT_TRUE(r->hookError);
  EXPECT_EQ(r->hookError->message(), "store refused");
  // Loading the config afterwards proves that the vault is still there and has the recipient that
  // the hook was given.
  EXPECT_EQ(loadPublicConfig(vault())->recipient, seenRecipient);
}

TEST_F(VaultTest, PublicConfigBoundsAndVersion) {
  fs::create_directories(internalDir(vault()));
  const std::string body = "{\"version\":1,\"volumeId\":\"ab\",\"recipient\":\"age1x\",\"Extra\":[1]}";
  // Spaces after the document are valid JSON, so only the size differs between the two writes:
  // exactly 1 MiB, 1048576 bytes, is accepted and one byte more is refused. The unknown key
  // "Extra" does no harm in either.
  writeFile(publicConfigPath(vault()), body + std::string((1 << 20) - body.size(), ' '));
  EXPECT_TRUE(loadPublicConfig(vault()));
  writeFile(publicConfigPath(vault()), body + std::string((1 << 20) - body.size() + 1, ' '));
  auto r = loadPublicConfig(vault());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "parse public config: JSON document exceeds the maximum size");

  struct Case { std::string file, expect; };
  // The texts are compared as prefixes. "VERSION" in capitals is still read as the version, which
  // is why the first row fails on the number 2 and not on a missing field. A version given as a
  // string and a second document after the first are both parse errors.
  const Case cases[] = {
      {"{\"VERSION\":2,\"volumeId\":\"ab\",\"recipient\":\"age1x\"}", "unsupported volume format version 2"},
      {"{\"version\":1,\"volumeId\":\"\",\"recipient\":\"age1x\"}", "invalid public config"},
      {"{\"version\":\"1\"}", "parse public config: "},
      {"{\"version\":1} {}", "parse public config: "},
  };
  for (const Case& c : cases) {
    writeFile(publicConfigPath(vault()), c.file);
    auto e = loadPublicConfig(vault());
    ASSERT_FALSE(e) << c.file;
    EXPECT_TRUE(e.error().message().starts_with(c.expect)) << e.error().message();
  }
  fs::remove(publicConfigPath(vault()));
  auto missing = loadPublicConfig(vault());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("read public config: open "));
}

// A damaged identity file is reported as one, even to the right passphrase,
// so that nobody is asked to type again a passphrase that was right.
TEST_F(VaultTest, ADamagedIdentityFileIsNotAnIncorrectPassphrase) {
  create("right");
  PublicConfig config = *loadPublicConfig(vault());
  const std::string intact = readFile(identityPath(vault()));
  // The 5 skips the newline, the three dashes and the space, which leaves the index of the first
  // character of the header MAC.
  const size_t mac = intact.find("\n--- ") + 5;
  struct Case {
    const char* name;
    std::string contents;
  };
  // The last row swaps one letter for another that is valid base64, so the file keeps its form and
  // only the MAC is wrong. Choosing by the present letter makes sure that it really changes.
  const Case cases[] = {
      {"cut short", intact.substr(0, 20)},
      {"not an age file", "hello\n" + intact},
      {"header MAC changed", intact.substr(0, mac) + (intact[mac] == 'A' ? "B" : "A") +
                                 intact.substr(mac + 1)},
  };
  for (const auto& c : cases) {
    writeFile(identityPath(vault()), c.contents);
    // The right passphrase each time, so the damage alone causes the failure.
    ScriptedPrompter p({"right"});
    auto r = unlockPrivateConfig(kCtx, vault(), config, p, {});
    ASSERT_FALSE(r) << c.name;
    EXPECT_FALSE(r.error().is(ErrIncorrectPassphrase)) << c.name;
    EXPECT_TRUE(r.error().message().starts_with(kDamagedIdentity)) << c.name << ": "
                                                                   << r.error().message();
  }
}

TEST_F(VaultTest, ChangePassphraseKeepsTheIdentity) {
  create("old");
  PublicConfig config = *loadPublicConfig(vault());
  std::string before = readFile(identityPath(vault()));

  // New answers are scripted as well, but only one prompt may be used: the current passphrase is
  // verified before a new one is asked for, and the file stays as it was.
  ScriptedPrompter wrong({"nope", "new", "new"});
  auto r = changePassphrase(kCtx, vault(), wrong);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrIncorrectPassphrase));
  EXPECT_EQ(wrong.asked.size(), 1u);
  EXPECT_EQ(readFile(identityPath(vault())), before);

  ScriptedPrompter change({"old", "new", "new"});
  ASSERT_TRUE(changePassphrase(kCtx, vault(), change));
  EXPECT_EQ(change.asked[0].description, "Enter the current cofrix passphrase");
  EXPECT_EQ(change.asked[1].description, "Enter the new cofrix passphrase");
  EXPECT_EQ(change.asked[2].description, "Confirm the new cofrix passphrase");

  // The public config was loaded before the change, so matching its recipient shows that the key
  // is the same and only its passphrase is new.
  ScriptedPrompter oldOne({"old"});
  EXPECT_FALSE(unlockPrivateConfig(kCtx, vault(), config, oldOne, {}));
  ScriptedPrompter newOne({"new"});
  auto plain = unlockPrivateConfig(kCtx, vault(), config, newOne, {});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->identity.recipient().toString(), config.recipient);
}

TEST(PrivateConfig, DecodesLikeAJsonRecord) {
  auto ok = decodePrivateConfig(secretFrom(
      " {\"VolumeID\":\"v\", \"other\":{\"a\":[1,2,{\"b\":null}]},\"identity\":\"A\\u0042C\",\"version\":1} "));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->version, 1);
  EXPECT_EQ(ok->volumeId, "v");
  EXPECT_EQ(asText(ok->identity), "ABC");
  // Besides cut and mistyped input, the list has text after the document, an array at the top
  // level, and a broken literal under a key that is otherwise ignored: skipped values must still
  // be valid JSON.
  for (const char* bad : {"", "{", "{\"version\":\"1\"}", "{\"version\":1.5}", "{\"identity\":3}",
                          "{} x", "[1]", "{\"a\":tru}"}) {
    EXPECT_FALSE(decodePrivateConfig(secretFrom(bad))) << bad;
  }
  auto encoded = encodePrivateConfig(1, "abc", "AGE-SECRET-KEY-1X");
  // No spaces and a fixed order of fields, the same form that the unlock test matches in a real
  // vault.
  EXPECT_EQ(asText(encoded), "{\"version\":1,\"volumeId\":\"abc\",\"identity\":\"AGE-SECRET-KEY-1X\"}");
}

TEST(WriteFileAtomic, ReplacesAndLeavesNoTemporaryFileBehind) {
  TempDir dir;
  std::string target = dir / "sub/file";
  // The "sub" directory is missing and is created on the way.
  ASSERT_TRUE(writeFileAtomic(target, std::string_view("one"), 0640));
  ASSERT_TRUE(writeFileAtomic(target, std::string_view("two"), 0600));
  EXPECT_EQ(readFile(target), "two");
  // The second write's mode replaces the first one's 0640; it is not inherited from the old file.
  EXPECT_EQ(modeOf(target), 0600u);

  // Renaming onto a non-empty directory fails after the temporary file was written.
  fs::create_directories(dir / "blocked/inside");
  auto r = writeFileAtomic(dir / "blocked", std::string_view("x"), 0600);
  EXPECT_FALSE(r);
  // Both directories are listed, so a temporary file left by the failed rename or by the earlier
  // writes would show.
  EXPECT_EQ(entries(dir.path().string()), (std::vector<std::string>{"blocked", "sub"}));
  EXPECT_EQ(entries(dir / "sub"), (std::vector<std::string>{"file"}));
}

}  // namespace
}  // namespace cofrix::vault
