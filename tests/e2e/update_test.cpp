// cofrix update end to end: a copy of the real binary stands for the
// installed program, a local HTTPS server for the release server, and a
// key made here for the release key.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/subprocess.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "support/https_server.h"
#include "support/release_key.h"
#include "support/supervised_home.h"

namespace cofrix {
namespace {

using testing::sha256Hex;

namespace fs = std::filesystem;
using testing::readFile;
using testing::Ran;
using testing::writeFile;

// The executable of a release, named for its version ("v" left out).
std::string assetName(std::string version = "0.3.0") {
  // Both "v0.3.0" and "0.3.0" give cofrix-0.3.0-linux-x86_64 on an x86_64 machine.
  if (version.starts_with('v')) version.erase(0, 1);
  struct utsname u {};
  uname(&u);
  return "cofrix-" + version + "-linux-" + u.machine;
}

// Sorted because a directory is read in no fixed order. Names with a leading dot are included, so
// a temporary file left by an update shows up in the comparison.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Each test publishes a release on the local server, runs the copied program against it and
// compares the copy with two saved texts: original, the bytes before an update, and asset, the
// bytes the release offers. The environment points the program at the local server and at the
// public half of the test's key.
class UpdateEndToEnd : public testing::SupervisedHome {
 protected:
  void SetUp() override {
    SupervisedHome::SetUp();
    ASSERT_FALSE(server.base().empty()) << "the HTTPS server did not start";
    bin = home + "/bin";
    exe = bin + "/cofrix";
    fs::create_directories(bin);
    // Updates replace the running program's own file, so they must act on a copy and not on the
    // built binary.
    fs::copy_file(COFRIX_BINARY, exe);
    original = readFile(exe);
    // Still the program, so that the service can run it after the update.
    asset = original + "\nrelease 0.3.0\n";
    // The slashes at the end are deliberate: the expected error messages have a single one before
    // latest.txt, so the program has to trim them.
    env.set("COFRIX_UPDATE_BASE", server.base() + "//").set("COFRIX_UPDATE_KEY", key.publicHex());
  }
  // A release whose listing and signature are as given.
  void publish(const std::string& version, const std::string& sums, const std::string& sig) {
    server.serve("latest.txt", version + "\n");
    server.serve("latest/" + assetName(version), asset);
    server.serve("latest/SHA256SUMS", sums);
    // Cases publish one after another to the same server, so an empty signature has to remove the
    // file; otherwise the one from the case before would still be served.
    if (sig.empty())
      server.remove("latest/SHA256SUMS.sig");
    else
      server.serve("latest/SHA256SUMS.sig", sig);
  }
  void publishSigned(const std::string& version) {
    // One line as sha256sum writes it: the digest, two spaces, the file name. The signature covers
    // exactly these bytes, newline included.
    const std::string sums = sha256Hex(asset) + "  " + assetName(version) + "\n";
    publish(version, sums, key.sign(sums));
  }
  Ran installed(std::vector<std::string> args) {
    args.insert(args.begin(), exe);
    return runProgram(std::move(args));
  }
  std::string state() { return readFile(home + "/.config/cofrix/update.json"); }

  // The order of these members matters: they are constructed from top to bottom, and the server
  // needs the directory's path. They are destroyed in reverse, so the directory outlives the
  // server.
  testing::TempDir serverDir;
  testing::HttpsServer server{serverDir.path().string()};
  testing::ReleaseKey key;
  testing::ScopedEnv env;
  std::string bin, exe, original, asset;
};

TEST_F(UpdateEndToEnd, UpToDate) {
  // The published version carries a "v" and is the same as the running one, so the prefix must not
  // make it look different.
  publishSigned("v0.2.0");
  Ran r = installed({"update"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Checking for cofrix updates...\ncofrix 0.2.0 is up to date\n");
  EXPECT_EQ(readFile(exe), original);
  EXPECT_EQ(state().find("available"), std::string::npos) << state();
}

TEST_F(UpdateEndToEnd, ACheckRecordsTheNewReleaseForTheNotice) {
  publishSigned("0.3.0");
  Ran r = installed({"update", "--check"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Checking for cofrix updates...\n"
                   "cofrix 0.3.0 is available (current version: 0.2.0)\n"
                   "Install it with:\n  cofrix update\n");
  EXPECT_EQ(readFile(exe), original);
  EXPECT_NE(state().find("\"available\": \"0.3.0\""), std::string::npos) << state();

  const std::string notice = "cofrix 0.3.0 is available; update with \"cofrix update\"\n";
  // The notice comes first on standard error even when the command itself is unknown, as "frob"
  // is. The commands in the next loop stay silent, so their output remains usable as it is.
  for (const char* word : {"status", "config", "frob"})
    EXPECT_TRUE(installed({word}).err.starts_with(notice)) << word;
  for (const char* word : {"version", "--version", "help", "-h"})
    EXPECT_EQ(installed({word}).err, "") << word;
  EXPECT_EQ(installed({"update", "--check"}).err, "");
  EXPECT_NE(installed({"doctor"}).out.find("\nUpdate:        cofrix 0.3.0 is available \u2014 "
                                           "run \"cofrix update\"\n"),
            std::string::npos);
}

TEST_F(UpdateEndToEnd, RefusalsLeaveTheProgramAsItWas) {
  // A key of the same kind that the program was not told about: its signatures are well formed but
  // must not be accepted.
  testing::ReleaseKey stranger;
  const std::string good = sha256Hex(asset) + "  " + assetName() + "\n";
  // A listing with the digest of other bytes. Signed with the right key it passes the signature
  // check and reaches the checksum comparison; paired with the signature of another listing it
  // stops earlier.
  const std::string wrong = sha256Hex("other") + "  " + assetName() + "\n";
  const std::string elsewhere = sha256Hex(asset) + "  cofrix-plan9-vax\n";
  const std::string base = server.base();
  // An empty version stands for a missing latest.txt and an empty signature for a missing
  // signature file. The error is the whole message after "cofrix: ", compared exactly.
  struct Case {
    std::string version, sums, sig, error;
  } cases[] = {
      {"0.3", good, key.sign(good), "invalid latest cofrix version: \"0.3\" is not a semantic version"},
      {std::string(200, '9'), good, key.sign(good), "read latest cofrix version: response is too large"},
      {"", good, key.sign(good), "read latest cofrix version: GET " + base + "/latest.txt: 404 File not found"},
      {"0.3.0", good, "", "read the signature of the release checksums: GET " + base +
                              "/latest/SHA256SUMS.sig: 404 File not found"},
      {"0.3.0", good, stranger.sign(good), "verify release checksums: the checksum signature does not match the release key"},
      {"0.3.0", good, key.sign(wrong), "verify release checksums: the checksum signature does not match the release key"},
      {"0.3.0", wrong, key.sign(wrong), "checksum mismatch for " + assetName() + ": received " +
                                            sha256Hex(asset) + ", expected " + sha256Hex("other")},
      {"0.3.0", elsewhere, key.sign(elsewhere), "checksum for " + assetName() + " is unavailable"},
      // A genuinely signed older release announced as a newer one.
      {"9.9.9", good, key.sign(good), "checksum for " + assetName("9.9.9") + " is unavailable"},
  };
  for (const Case& c : cases) {
    publish(c.version, c.sums, c.sig);
    // publish has just served the file with an empty line in it, so it is taken away afterwards to
    // get the 404.
    if (c.version.empty()) server.remove("latest.txt");
    Ran r = installed({"update"});
    EXPECT_EQ(r.code, 1) << c.error;
    EXPECT_EQ(r.err, "cofrix: " + c.error + "\n");
    EXPECT_EQ(readFile(exe), original) << c.error;
    // The program must be alone in its directory after each refusal, so a download that was
    // started and rejected has to be cleaned up.
    EXPECT_EQ(entries(bin), std::vector<std::string>{"cofrix"}) << c.error;
  }
  env.set("COFRIX_UPDATE_BASE", "https://127.0.0.1:1");
  Ran unreachable = installed({"update"});
  EXPECT_EQ(unreachable.code, 1);
  // Only the beginning is compared, because the rest is the connection error's own wording.
  EXPECT_TRUE(unreachable.err.starts_with(
      "cofrix: read latest cofrix version: GET https://127.0.0.1:1/latest.txt: "))
      << unreachable.err;
  EXPECT_EQ(installed({"update", "now"}).err, "cofrix: usage: cofrix update [--check]\n");
  EXPECT_EQ(readFile(exe), original);
}

TEST_F(UpdateEndToEnd, APackagedProgramIsLeftToThePackageManager) {
  // dpkg as it answers for a file of an installed package.
  const std::string fakeBin = home + "/fake-dpkg";
  fs::create_directories(fakeBin);
  // The script answers only a --search, naming the package and the path it was asked about; with
  // another first argument the test fails and so does the script.
  writeFile(fakeBin + "/dpkg-query",
            "#!/bin/sh\n[ \"$1\" = --search ] && printf 'cofrix: %s\\n' \"$2\"\n");
  fs::permissions(fakeBin + "/dpkg-query", fs::perms::owner_all);
  // Placed in front, so this dpkg-query is found before a real one while the other programs on the
  // path stay reachable.
  env.set("PATH", fakeBin + ":" + getenv("PATH"));
  // Refused before any request: no release area answers here.
  env.set("COFRIX_UPDATE_BASE", "https://127.0.0.1:1");
  Ran r = installed({"update"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "cofrix: " + exe +
                       " belongs to the Debian package cofrix; update it through the package "
                       "manager instead\n  (apt install ./cofrix_<version>_<arch>.deb of a newer "
                       "release; \"cofrix update --check\" tells whether there is one)\n");
  EXPECT_EQ(readFile(exe), original);
  EXPECT_EQ(entries(bin), std::vector<std::string>{"cofrix"});
  // Looking is still the user's to do.
  Ran check = installed({"update", "--check"});
  EXPECT_NE(check.err.find("GET https://127.0.0.1:1/latest.txt"), std::string::npos) << check.err;
}

TEST_F(UpdateEndToEnd, AProgramItCannotReplaceIsNamed) {
  if (geteuid() != 0) GTEST_SKIP() << "a read-only bind mount needs root";
  publishSigned("0.3.0");
  // Root is not stopped by permission bits, so a read-only mount has to do it. It takes two calls:
  // a new bind mount ignores the read-only flag, which takes effect only when the mount is
  // remounted.
  ASSERT_EQ(::mount(bin.c_str(), bin.c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(::mount(nullptr, bin.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  Ran r = installed({"update"});
  // Unmounted before the results are checked, so that a failed check cannot leave the mount
  // behind.
  EXPECT_EQ(::umount(bin.c_str()), 0);
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("cofrix: cannot replace " + exe + ": ")) << r.err;
  EXPECT_NE(r.err.find("read-only file system"), std::string::npos) << r.err;
  EXPECT_EQ(readFile(exe), original);
  EXPECT_EQ(entries(bin), std::vector<std::string>{"cofrix"});
}

TEST_F(UpdateEndToEnd, TheNewReleaseReplacesTheProgramAndTheServiceRunsIt) {
  publishSigned("0.3.0");
  // What killed updates left goes first; a running update's file (it holds
  // an flock on it) stays.
  const std::string left = bin + "/.cofrix-update-17", running = bin + "/.cofrix-update-18";
  for (const auto& p : {left, running}) {
    writeFile(p, "part of an executable");
    // Both files get the same very old time, so the lock is what tells them apart, not their age.
    const timespec times[2] = {{1, 0}, {1, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  // The lock belongs to this open descriptor and lasts until held is reset, which is why the file
  // can be removed by the test only after that.
  UniqueFd held(::open(running.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  Ran alone = installed({"update"});
  ASSERT_EQ(alone.code, 0) << alone.err;
  EXPECT_EQ(alone.out, "Checking for cofrix updates...\n"
                       "cofrix 0.3.0 is available (current version: 0.2.0)\n"
                       "Removed " + left + ", left by an interrupted update\n"
                       "Downloading " + assetName() + "...\n"
                       "Installed cofrix 0.3.0 at " + exe + "\n");
  EXPECT_EQ(readFile(exe), asset);
  EXPECT_EQ(fs::status(exe).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  // The locked file is still there, the other one and the update's own temporary file are gone.
  // The dot sorts before the letter.
  EXPECT_EQ(entries(bin), (std::vector<std::string>{".cofrix-update-18", "cofrix"}));
  held.reset();
  fs::remove(running);

  // Once more with the service installed, from the program now in place.
  fs::copy_file(COFRIX_BINARY, exe, fs::copy_options::overwrite_existing);
  Ran mounted = installed({"mount"});
  ASSERT_EQ(mounted.code, 0) << mounted.err;
  ASSERT_TRUE(healthy());
  pid_t before = servePids().back();
  Ran updated = installed({"update"});
  ASSERT_EQ(updated.code, 0) << updated.err;
  EXPECT_NE(updated.out.find("Installed cofrix 0.3.0 at " + exe + "\nReloading the cofrix service...\n"),
            std::string::npos) << updated.out;
  EXPECT_EQ(readFile(exe), asset);
  ASSERT_TRUE(healthy());
  pid_t after = servePids().back();
  EXPECT_NE(after, before);
  // Linux adds " (deleted)" to this link when the file a process runs has been replaced. Equality
  // with the plain path therefore shows that the new process runs the file now installed, not the
  // old one.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(after) + "/exe").string(), exe);
}

}  // namespace
}  // namespace cofrix
