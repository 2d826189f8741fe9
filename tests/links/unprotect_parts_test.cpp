// The unprotect engine on a vault opened in this process, with a prompter
// that hands out the identity (no passphrase work), and its parts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "links/plaintext_install.h"
#include "links/unprotect.h"
#include "support/identity_vault.h"
#include "support/pty.h"
#include "vault/layout.h"

namespace cofrix::links {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// A view, not a copy: the text must outlive the span, which holds for the literals and arguments
// passed here.
std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Counts dot files too, so a staged leftover with a hidden name would show up in the result.
size_t entriesIn(const std::string& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(ValidateUnprotectDestination, NothingInsideTheProgramsOwnPaths) {
  TempDir dir;
  // The vault really exists, so that the alias resolves to it. The config and mnt paths are not
  // created, and must be refused all the same.
  fs::create_directories(dir / "vault/files");
  fs::create_symlink(dir / "vault", dir / "alias");
  const std::vector<std::string> forbidden = {dir / "config", dir / "vault", dir / "mnt"};
  EXPECT_TRUE(validateUnprotectDestination(dir / "home/notes", forbidden));
  // Covers a path deep inside, one that gets inside through a link, a forbidden path itself, and
  // one below a directory that does not exist.
  for (const std::string& p : {dir / "vault/files/x", dir / "alias/x", dir / "mnt", dir / "config/a/b"}) {
    auto r = validateUnprotectDestination(p, forbidden);
    ASSERT_FALSE(r) << p;
    // Finding the text at position 0 makes this a test of how the message starts; the path that
    // follows is left open.
    EXPECT_EQ(r.error().message().rfind("refusing to materialize plaintext inside cofrix internal path ", 0), 0u);
  }
}

TEST(MaterializePlaintext, ALinkThatChangedIsPutBack) {
  TempDir dir;
  fs::create_symlink("/mnt/other", dir / "f");
  // The caller expects a link to /mnt/f but finds one to /mnt/other, as if it had been changed
  // after the caller looked.
  auto r =
      materializePlaintext(dir / "f", bytesOf("plain"), 0600, 0, {false, "/mnt/f", false, false});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "protected link changed while plaintext was being installed");
  EXPECT_EQ(fs::read_symlink(dir / "f"), "/mnt/other");
  // The link is the one entry left, so no staged copy of the plaintext remains beside it.
  EXPECT_EQ(entriesIn(dir.path()), 1u);
}

TEST(MaterializePlaintext, NothingIsReplacedThatAppeared) {
  TempDir dir;
  writeFile(dir / "f", "appeared");
  // No link target is expected here, as the plaintext is to go where nothing stands. A file that
  // turns up there must win.
  auto r = materializePlaintext(dir / "f", bytesOf("plain"), 0600, 0, {true, "", false, false});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("install plaintext without replacing a file: ", 0), 0u);
  EXPECT_EQ(readFile(dir / "f"), "appeared");
  EXPECT_EQ(entriesIn(dir.path()), 1u);
}

// Members are built in order: the paths need dir and the prompter needs the identity. The volume
// comes last and so is destroyed before what it was loaded with.
class UnprotectEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    // The vault has to be on disk before it can be loaded. The host directory is left to the
    // tests, as some need it to be missing.
    testing::writeIdentityVault(vaultDir, identity);
    auto v = access::Volume::load(vaultDir, prompter, 1 << 20, Duration(0));
    ASSERT_TRUE(v) << v.error().message();
    volume = std::move(*v);
  }
  std::string entry(const std::string& hostPath) const { return "files" + hostPath; }
  void store(const std::string& hostPath, std::string_view bytes) {
    // The last value is a time in nanoseconds: 1'000'000'007 is 1 s and 7 ns, so a restore that
    // dropped the fraction would be noticed.
    ASSERT_TRUE(volume->storage().persistFile(entry(hostPath), bytesOf(bytes), {0, 0640, 1'000'000'007}));
  }

  TempDir dir;
  std::string vaultDir = dir / "vault", host = dir / "host";
  age::X25519Identity identity = testing::newIdentity();
  std::shared_ptr<testing::FakeIdentitySource> prompter =
      std::make_shared<testing::FakeIdentitySource>(identity);
  std::unique_ptr<access::Volume> volume;
};

// Also where the directory is gone; one file's failure stops no other.
TEST_F(UnprotectEngine, AFileThatNeverHadALinkIsWrittenWhereNothingStands) {
  fs::create_directory(host);
  // A regular file and a dangling link stand where the last two stored files need a directory.
  writeFile(host + "/file", "");
  fs::create_symlink(dir / "nowhere", host + "/dangling");
  store(host + "/never-linked", "contents");
  store(host + "/gone/deeper/f", "in a new directory");
  store(host + "/file/x", "kept");
  store(host + "/dangling/x", "kept too");
  UnprotectResult r = unprotectAll(Context::background(), *volume, {vaultDir});
  // This error is for what stops the whole run; trouble with a single file goes to failed.
  EXPECT_FALSE(r.error);
  // The results come in path order, not in the order of storing, so gone/deeper/f is ahead of
  // never-linked.
  EXPECT_EQ(r.unprotected,
            (std::vector<std::string>{host + "/gone/deeper/f", host + "/never-linked"}));
  EXPECT_EQ(readFile(host + "/never-linked"), "contents");
  EXPECT_EQ(readFile(host + "/gone/deeper/f"), "in a new directory");
  struct stat st;
  ASSERT_EQ(::stat((host + "/never-linked").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1);
  EXPECT_EQ(st.st_mtim.tv_nsec, 7);
  for (const std::string& d : {host + "/gone", host + "/gone/deeper"}) {
    ASSERT_EQ(::lstat(d.c_str(), &st), 0) << d;
    // Directories made on the way are open to their owner alone, whatever the mode of the file.
    // The wide mask also rules out special bits.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
  }

  // Nothing is made through a dangling link or under a file.
  const std::pair<std::string, std::string> failures[] = {
      {host + "/dangling/x",
       "materialize plaintext: create destination directory: mkdir " + host + "/dangling"},
      {host + "/file/x", "resolve plaintext destination: lstat " + host + "/file: not a directory"},
  };
  ASSERT_EQ(r.failed.size(), std::size(failures));
  for (size_t i = 0; i < std::size(failures); ++i) {
    EXPECT_EQ(r.failed[i].path, failures[i].first);
    EXPECT_EQ(r.failed[i].error.message().rfind(failures[i].second, 0), 0u)
        << r.failed[i].error.message();
    // A file that could not be written out must stay in the vault, as its encrypted copy is the
    // one there is.
    EXPECT_TRUE(volume->storage().entryType(entry(failures[i].first), false).has_value());
  }
  // Creating the directory through the dangling link would have made its target appear.
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  // One authorization covers the whole run, failed files included.
  EXPECT_EQ(prompter->calls(), 1u);
}

TEST_F(UnprotectEngine, ForbiddenPathsAndUnknownFilesAreRefused) {
  // This file's own host path lies in the vault, so writing it out would put plaintext there.
  store(vaultDir + "/inside", "x");
  UnprotectResult all = unprotectAll(Context::background(), *volume, {vaultDir});
  ASSERT_EQ(all.failed.size(), 1u);
  EXPECT_EQ(all.failed[0].error.message(),
            "refusing to materialize plaintext inside cofrix internal path " + vaultDir);

  // An unknown file is found out before the identity is asked for, so the count of prompts below
  // stays at 1.
  UnprotectResult unknown = unprotectFile(Context::background(), *volume, dir / "nothing", {});
  ASSERT_EQ(unknown.failed.size(), 1u);
  EXPECT_EQ(unknown.failed[0].error.message(), "file is not protected by cofrix");
  EXPECT_EQ(prompter->calls(), 1u);  // only for the first call
}

TEST_F(UnprotectEngine, ARefusedAuthorizationDoesNothing) {
  fs::create_directory(host);
  store(host + "/f", "x");
  prompter->refuse();
  UnprotectResult r = unprotectFile(Context::background(), *volume, host + "/f", {});
  ASSERT_TRUE(r.error);
  // A refusal is reported as the error of the run and not as a failed file, since no file was
  // tried.
  EXPECT_TRUE(r.error->is(prompt::ErrAuthorizationCancelled));
  EXPECT_TRUE(r.unprotected.empty() && r.failed.empty());
  EXPECT_FALSE(fs::exists(host + "/f"));
  // The encrypted file goes only after its plaintext is in place, so a refusal leaves it stored.
  EXPECT_TRUE(volume->storage().entryType(entry(host + "/f"), false).has_value());
}

TEST_F(UnprotectEngine, NoStoredFilesAsksForNothing) {
  UnprotectResult r = unprotectAll(Context::background(), *volume, {});
  EXPECT_FALSE(r.error);
  EXPECT_TRUE(r.unprotected.empty() && r.failed.empty());
  // With nothing to decrypt, the user must not be bothered for an authorization.
  EXPECT_EQ(prompter->calls(), 0u);
}

}  // namespace
}  // namespace cofrix::links
