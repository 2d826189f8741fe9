// cofrix encrypt and the link synchronizer, end to end: the real binary,
// a running service on a real mount, a temporary HOME.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>

#include "base/subprocess.h"
#include "support/saved_index.h"
#include "support/serving_home.h"

namespace cofrix {
namespace {

namespace fs = std::filesystem;
using testing::eventuallyPolled;
using testing::readFile;
using testing::writeFile;

class EncryptEndToEnd : public testing::ServingHome {
 protected:
  void SetUp() override {
    ServingHome::SetUp();
    docs = home + "/docs";
    fs::create_directory(docs);
    startService();
  }


  // Every entry under the vault's files and the documents directory, with
  // what a regular file holds, so a refusal can be shown to change nothing.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> out;
    for (const std::string& root : {vault + "/files", docs}) {
      for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const auto st = it->symlink_status();
        std::string what = fs::is_symlink(st) ? "-> " + fs::read_symlink(it->path()).string()
                           : fs::is_regular_file(st) ? readFile(it->path())
                                                     : "other";
        out[it->path().string()] = what;
      }
    }
    return out;
  }

  // `cofrix args...` with `library` preloaded.
  Ran preloaded(const char* library, std::vector<std::string> args) {
    // An AddressSanitizer build wants its runtime loaded first; the preloaded
    // libraries only wrap one call and allocate nothing.
    args.insert(args.begin(), {"/usr/bin/env", std::string("LD_PRELOAD=") + library,
                               "ASAN_OPTIONS=verify_asan_link_order=0", COFRIX_BINARY});
    return testing::runCollected(std::move(args), "");
  }

  std::string docs;
};

TEST_F(EncryptEndToEnd, TheFileBecomesALinkIntoTheMount) {
  const std::string netrc = docs + "/.netrc";
  writeFile(netrc, "machine example.com password hunter2\n");
  ASSERT_EQ(::chmod(netrc.c_str(), 04755), 0);
  const timespec when[2] = {{1577934245, 123456789}, {1577934245, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, netrc.c_str(), when, 0), 0);

  auto first = cofrix({"encrypt", netrc});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.out, "Encrypted " + netrc + "\nProtected by " + mounted(netrc) + "\n");
  ASSERT_TRUE(fs::is_symlink(netrc));
  EXPECT_EQ(fs::read_symlink(netrc), mounted(netrc));
  EXPECT_EQ(decryptStored(stored(netrc)), "machine example.com password hunter2\n");

  struct stat st;
  ASSERT_EQ(::stat(mounted(netrc).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_mtim.tv_sec, when[1].tv_sec);
  EXPECT_EQ(st.st_mtim.tv_nsec, when[1].tv_nsec);
  EXPECT_NE(testing::savedIndex(vault)
                .find("\"files" + netrc + "\": \"" + mounted(netrc) + "\""),
            std::string::npos);

  const size_t asked = prompts().size();
  EXPECT_EQ(readFile(netrc), "machine example.com password hunter2\n");
  EXPECT_EQ(prompts().size(), asked + 1);

  auto again = cofrix({"encrypt", netrc});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, netrc + " is already protected\nProtected by " + mounted(netrc) + "\n");
}

TEST_F(EncryptEndToEnd, AStoredFileWithoutItsLinkGetsItBack) {
  const std::string f = docs + "/restored";
  fs::create_directories(fs::path(mounted(f)).parent_path());
  writeFile(mounted(f), "stored already");
  auto r = cofrix({"encrypt", f});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Restored protected link " + f + "\nProtected by " + mounted(f) + "\n");
  EXPECT_EQ(fs::read_symlink(f), mounted(f));
}

TEST_F(EncryptEndToEnd, WhatStandsInTheLinksPlaceIsRefused) {
  const std::string a = docs + "/a", b = docs + "/b";
  writeFile(a, "a");
  writeFile(b, "b");
  ASSERT_EQ(cofrix({"encrypt", a, b}).code, 0);
  // Each replaced in one step: the running service must not see a link
  // missing, which would delete its encrypted file.
  // (A regular file there is a program's save, which encrypt takes up.)
  fs::create_directory(a + ".next");
  ASSERT_EQ(::renameat2(AT_FDCWD, (a + ".next").c_str(), AT_FDCWD, a.c_str(), RENAME_EXCHANGE), 0);
  fs::remove(a + ".next");
  fs::create_symlink("/elsewhere", b + ".next");
  fs::rename(b + ".next", b);
  const std::pair<std::string, std::string> cases[] = {
      {a, "cofrix: encrypt " + a + ": " + a + " already exists and is not the cofrix protected link\n"},
      {b, "cofrix: encrypt " + b + ": " + b + " points to /elsewhere instead of the cofrix target " +
              mounted(b) + "\n"},
  };
  for (const auto& [p, message] : cases) {
    auto r = cofrix({"encrypt", p});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, message);
  }
  EXPECT_TRUE(fs::exists(stored(a)));
  EXPECT_TRUE(fs::exists(stored(b)));
}

TEST_F(EncryptEndToEnd, RefusalsChangeNothing) {
  writeFile(docs + "/file", "plain");
  fs::create_symlink(docs + "/file", docs + "/link");
  fs::create_directory(docs + "/dir");
  ASSERT_EQ(::mkfifo((docs + "/fifo").c_str(), 0600), 0);
  writeFile(docs + "/linked", "x");
  fs::create_hard_link(docs + "/linked", docs + "/linked2");
  writeFile(docs + "/big", "12345");
  fs::create_symlink(vault, docs + "/vault-alias");
  const std::string settings = home + "/.config/cofrix/config.json";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"encrypt"}, "cofrix encrypt requires at least one FILE"},
      {{"encrypt", "--max-file-size", "0", docs + "/file"}, "--max-file-size must be greater than zero"},
      {{"encrypt", docs + "/link"}, "encrypt " + docs + "/link: " + docs + "/link is not a regular file"},
      {{"encrypt", docs + "/dir"}, "encrypt " + docs + "/dir: " + docs + "/dir is not a regular file"},
      {{"encrypt", docs + "/fifo"}, "encrypt " + docs + "/fifo: " + docs + "/fifo is not a regular file"},
      {{"encrypt", "/dev/null"}, "encrypt /dev/null: /dev/null is not a regular file"},
      {{"encrypt", docs + "/linked"},
       "encrypt " + docs + "/linked: " + docs + "/linked has multiple hard links"},
      {{"encrypt", "--max-file-size", "4", docs + "/big"},
       "encrypt " + docs + "/big: plaintext file exceeds the configured maximum size"},
      {{"encrypt", mnt + "/x"},
       "encrypt " + mnt + "/x: cannot import a file from inside the cofrix mount"},
      {{"encrypt", mnt}, "encrypt " + mnt + ": cannot import a file from inside the cofrix mount"},
      {{"encrypt", settings}, "refusing to encrypt cofrix internal path " + settings},
      {{"encrypt", docs + "/vault-alias/.cofrix/metadata.json"},
       "refusing to encrypt cofrix internal path " + docs + "/vault-alias/.cofrix/metadata.json"},
  };
  const auto before = snapshot();
  const std::string settingsBefore = readFile(settings);
  for (const Case& c : cases) {
    auto r = cofrix(c.args);
    EXPECT_EQ(r.code, 1) << c.message;
    EXPECT_EQ(r.err, "cofrix: " + c.message + "\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(readFile(settings), settingsBefore);

  auto atLimit = cofrix({"encrypt", "--max-file-size", "5", docs + "/big"});
  EXPECT_EQ(atLimit.code, 0) << atLimit.err;
  EXPECT_TRUE(fs::is_symlink(docs + "/big"));
}

TEST_F(EncryptEndToEnd, ASourceChangedDuringTheImportStaysPlaintext) {
  const std::string f = docs + "/moving";
  writeFile(f, "original");
  // The service asks to authorize the creation of the encrypted file after
  // the source was read: that is when the source changes.
  writeFile(home + "/on-prompt", "#!/bin/sh\ntouch -m -d '2001-01-01' '" + f + "'\n");
  fs::permissions(home + "/on-prompt", fs::perms::owner_all);
  auto r = cofrix({"encrypt", f});
  fs::remove(home + "/on-prompt");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "cofrix: encrypt " + f + ": " + f + " changed while it was being encrypted\n");
  EXPECT_FALSE(fs::is_symlink(f));
  EXPECT_EQ(readFile(f), "original");
  EXPECT_FALSE(fs::exists(stored(f)));
  for (const auto& e : fs::directory_iterator(docs))
    EXPECT_EQ(e.path().filename().string().find(".cofrix-link-"), std::string::npos) << e.path();
}

TEST_F(EncryptEndToEnd, AFileSystemThatCannotExchangeNamesKeepsThePlaintext) {
  const std::string f = docs + "/plain";
  writeFile(f, "stays plaintext");
  auto r = preloaded(REFUSE_EXCHANGE_LIBRARY, {"encrypt", f});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("cofrix: encrypt " + f + ": atomically install protected link: ", 0), 0u)
      << r.err;
  EXPECT_NE(r.err.find("invalid argument"), std::string::npos) << r.err;
  // The directories made for the encrypted file may stay; no file does.
  std::map<std::string, std::string> left;
  for (const auto& [path, what] : snapshot())
    if (what != "other") left[path] = what;
  EXPECT_EQ(left, (std::map<std::string, std::string>{{f, "stays plaintext"}}));
  EXPECT_EQ(testing::savedIndex(vault).find(f), std::string::npos);
}

TEST_F(EncryptEndToEnd, ALinkTheServiceDoesNotRegisterIsTakenBack) {
  const std::string fresh = docs + "/fresh", stayed = docs + "/stored";
  writeFile(fresh, "stays plaintext");
  fs::create_directories(fs::path(mounted(stayed)).parent_path());
  writeFile(mounted(stayed), "stored already");
  const auto before = snapshot();
  for (const std::string& f : {fresh, stayed}) {
    auto r = preloaded(REFUSE_LINK_MARKER_LIBRARY, {"encrypt", f});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "cofrix: encrypt " + f +
                         ": protected link is installed but could not be registered with the "
                         "cofrix service: operation not supported\nrestart cofrix with:\n  "
                         "cofrix reload\nthen retry the command\n");
  }
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(readFile(mounted(stayed)), "stored already");
}

TEST_F(EncryptEndToEnd, ARerunClearsWhatACutShortSwapLeftOfThisFile) {
  const std::string f = docs + "/swapped";
  writeFile(f, "the plaintext");
  ASSERT_EQ(cofrix({"encrypt", f}).code, 0);
  // Left by swaps killed before the link went in, before the plaintext was
  // removed, or belonging to something else.
  auto staging = [&](const std::string& n) { return docs + "/.cofrix-link-" + n; };
  for (const char* n : {"1", "2", "3", "4", "5"}) {
    fs::create_directory(staging(n));
    fs::permissions(staging(n), fs::perms::owner_all, fs::perm_options::replace);
  }
  fs::create_symlink(mounted(f), staging("1") + "/link");
  writeFile(staging("2") + "/link", "the plaintext");
  writeFile(staging("3") + "/link", "another plaintext");
  fs::create_symlink(mounted(docs + "/other"), staging("4") + "/link");

  auto r = cofrix({"encrypt", f});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, f + " is already protected\nProtected by " + mounted(f) + "\n");
  EXPECT_FALSE(fs::exists(staging("1")));
  EXPECT_FALSE(fs::exists(staging("2")));
  EXPECT_EQ(readFile(staging("3") + "/link"), "another plaintext");
  EXPECT_TRUE(fs::is_symlink(staging("4") + "/link"));
  EXPECT_TRUE(fs::exists(staging("5")));
}

// With no retention, as before retention existed.
TEST_F(EncryptEndToEnd, WithoutRetentionDeletingTheLinkDeletesTheEncryptedFile) {
  ASSERT_EQ(cofrix({"config", "--retention", "0"}).code, 0);
  ASSERT_EQ(stopService(), 0);
  startService();
  const std::string f = docs + "/gone";
  writeFile(f, "short-lived");
  ASSERT_EQ(cofrix({"encrypt", f}).code, 0);
  ASSERT_TRUE(fs::exists(stored(f)));
  fs::remove(f);
  EXPECT_TRUE(eventuallyPolled([&] { return !fs::exists(stored(f)); }));
  EXPECT_TRUE(eventuallyPolled([&] {
    return testing::savedIndex(vault).find("/gone") == std::string::npos;
  }));
}

TEST_F(EncryptEndToEnd, LinksFollowTheMountPointWhenItMoves) {
  const std::string f = docs + "/follows";
  writeFile(f, "contents");
  ASSERT_EQ(cofrix({"encrypt", f}).code, 0);
  ASSERT_EQ(stopService(), 0);
  const std::string settings = home + "/.config/cofrix/config.json";
  const std::string moved = home + "/mnt2";
  writeFile(settings, std::regex_replace(readFile(settings), std::regex("\"mountPoint\": \"[^\"]*\""),
                                         "\"mountPoint\": \"" + moved + "\""));
  mnt = moved;
  startService();
  EXPECT_TRUE(eventuallyPolled([&] { return fs::read_symlink(f) == moved + f; }));
  EXPECT_TRUE(eventuallyPolled([&] {
    return testing::savedIndex(vault).find("\"" + moved + f + "\"") != std::string::npos;
  }));
  EXPECT_EQ(readFile(f), "contents");
}

}  // namespace
}  // namespace cofrix
