// Protected files under what ordinary programs and users do to them: a
// renamed directory, a directory that goes away and comes back, a program
// saving by renaming a new file over the link, names that carry control
// characters, and a directory shared with another user.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/env.h"
#include "support/ordinary_user.h"
#include "support/saved_index.h"
#include "support/serving_home.h"

namespace cofrix {
namespace {

namespace fs = std::filesystem;
using testing::eventuallyPolled;
using testing::readFile;
using testing::writeFile;

class EverydayUse : public testing::ServingHome {
 protected:
  void SetUp() override {
    ServingHome::SetUp();
    docs = home + "/docs";
    fs::create_directory(docs);
    cheapenPassphrase();
    // A deleted link deletes its file at once: the sentinel below shows
    // that a pass went by, and these tests are about what is never deleted.
    ASSERT_EQ(cofrix({"config", "--retention", "0"}).code, 0);
    startService();
  }

  std::string metadata() const { return testing::savedIndex(vault); }
  std::string serviceLog() const { return readFile(home + "/service.log"); }

  void protect(const std::string& file, const std::string& contents) {
    writeFile(file, contents);
    auto r = cofrix({"encrypt", file});
    ASSERT_EQ(r.code, 0) << r.err;
  }

  // Returns once a synchronizer pass has gone over every record that sorts
  // before "<docs>/zz": such a pass is what deletes the stored file of a
  // later-sorting link that was removed.
  void waitForSynchronizerPass() {
    const std::string sentinel = docs + "/zz-sentinel";
    protect(sentinel, "sentinel");
    fs::remove(sentinel);
    ASSERT_TRUE(eventuallyPolled([&] { return !fs::exists(stored(sentinel)); }));
  }

  std::string docs;
};

TEST_F(EverydayUse, RenamingTheDirectoryKeepsTheSecretAndEncryptAdoptsTheMovedLink) {
  const std::string proj = docs + "/proj", renamed = docs + "/proj-renamed";
  fs::create_directory(proj);
  protect(proj + "/.env", "API_KEY=1\n");
  fs::rename(proj, renamed);

  ASSERT_TRUE(eventuallyPolled([&] {
    return serviceLog().find(
               "the directory of the protected link is gone; encrypted data was preserved") !=
           std::string::npos;
  })) << serviceLog();
  waitForSynchronizerPass();
  EXPECT_TRUE(fs::exists(stored(proj + "/.env")));
  // The moved link still reaches the file.
  EXPECT_EQ(readFile(renamed + "/.env"), "API_KEY=1\n");

  const size_t asked = prompts().size();
  auto adopted = cofrix({"encrypt", renamed + "/.env"});
  ASSERT_EQ(adopted.code, 0) << adopted.err;
  EXPECT_EQ(adopted.out, "Moved protected file " + proj + "/.env to " + renamed +
                             "/.env\nProtected by " + mounted(renamed + "/.env") + "\n");
  EXPECT_EQ(prompts().size(), asked);
  EXPECT_EQ(fs::read_symlink(renamed + "/.env"), mounted(renamed + "/.env"));
  EXPECT_FALSE(fs::exists(stored(proj + "/.env")));
  EXPECT_EQ(decryptStored(stored(renamed + "/.env")), "API_KEY=1\n");
  EXPECT_NE(
      metadata().find("\"files" + renamed + "/.env\": \"" + mounted(renamed + "/.env") + "\""),
      std::string::npos)
      << metadata();
  EXPECT_TRUE(eventuallyPolled([&] {
    return metadata().find("files" + proj + "/") == std::string::npos;
  })) << metadata();

  // The adopted link is a protected link like any other.
  fs::remove(renamed + "/.env");
  EXPECT_TRUE(eventuallyPolled([&] { return !fs::exists(stored(renamed + "/.env")); }));
}

TEST_F(EverydayUse, ADirectoryThatGoesAwayAndComesBackKeepsItsLinks) {
  const std::string source = docs + "/drive", at = docs + "/media";
  fs::create_directory(source);
  fs::create_directory(at);
  ASSERT_EQ(::mount(source.c_str(), at.c_str(), nullptr, MS_BIND, nullptr), 0);
  protect(at + "/key", "removable secret");
  waitForSynchronizerPass();

  ASSERT_EQ(::umount(at.c_str()), 0);
  // `at` is now the empty directory under the mount: not where the link stood.
  EXPECT_TRUE(eventuallyPolled([&] {
    return serviceLog().find("synchronize protected link " + at +
                             "/key: the protected link is missing") != std::string::npos;
  })) << serviceLog();
  waitForSynchronizerPass();
  EXPECT_TRUE(fs::exists(stored(at + "/key")));

  ASSERT_EQ(::mount(source.c_str(), at.c_str(), nullptr, MS_BIND, nullptr), 0);
  EXPECT_EQ(readFile(at + "/key"), "removable secret");
  waitForSynchronizerPass();
  EXPECT_TRUE(fs::exists(stored(at + "/key")));
  ASSERT_EQ(::umount(at.c_str()), 0);
}

TEST_F(EverydayUse, ARepointedDirectoryLinkDeletesNothing) {
  const std::string real = docs + "/real", other = docs + "/other", via = docs + "/via";
  fs::create_directory(real);
  fs::create_directory(other);
  fs::create_directory_symlink(real, via);
  protect(via + "/token", "shared secret");
  waitForSynchronizerPass();

  // Someone repoints the symbolic link on the way: the link is not there.
  fs::create_directory_symlink(other, via + ".next");
  fs::rename(via + ".next", via);
  EXPECT_TRUE(eventuallyPolled([&] {
    return serviceLog().find("synchronize protected link " + via +
                             "/token: the protected link is missing") != std::string::npos;
  })) << serviceLog();
  waitForSynchronizerPass();
  EXPECT_TRUE(fs::exists(stored(via + "/token")));
}

// A recording notify-send, and a display for the service to show it on.
class AtomicSave : public EverydayUse {
 protected:
  void SetUp() override {
    EverydayUse::SetUp();
    bin = home + "/bin";
    fs::create_directory(bin);
    notified = home + "/notified";
    writeFile(bin + "/notify-send",
              "#!/bin/sh\nprintf '%s|' \"$@\" >> '" + notified + "'\necho >> '" + notified + "'\n");
    fs::permissions(bin + "/notify-send", fs::perms::owner_all);
    env.set("PATH", bin + ":" + std::string(std::getenv("PATH"))).set("DISPLAY", ":cofrix-test");
    ASSERT_EQ(stopService(), 0);
  }

  std::string bin, notified;
  testing::ScopedEnv env;
};

TEST_F(AtomicSave, ThePlaintextIsReportedAndEncryptProtectsTheNewContents) {
  startService();
  const std::string config = docs + "/kubeconfig";
  protect(config, "server: a\n");
  ASSERT_EQ(testing::run({"/usr/bin/sed", "-i", "s/a/b/", config}).exitCode, 0);
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(config)));

  // A whole notice: the stand-in ends each with a line break.
  ASSERT_TRUE(eventuallyPolled([&] { return readFile(notified).ends_with("\n"); }));
  EXPECT_NE(readFile(notified).find(
                config + " was replaced by a plaintext file. Run: cofrix encrypt " + config),
            std::string::npos)
      << readFile(notified);
  EXPECT_NE(
      serviceLog().find("synchronize protected link " + config +
                        ": a regular file replaced the protected link: its contents are plaintext"),
      std::string::npos)
      << serviceLog();

  const std::string advice = config + ": holds plaintext; run \"cofrix encrypt " + config + "\"";
  auto status = cofrix({"status"});
  EXPECT_NE(status.out.find(advice), std::string::npos) << status.out;
  auto doctor = cofrix({"doctor"});
  EXPECT_NE(doctor.out.find(advice), std::string::npos) << doctor.out;

  auto again = cofrix({"encrypt", config});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "Encrypted the new contents of " + config +
                           "; the earlier encrypted version was replaced\nProtected by " +
                           mounted(config) + "\n");
  EXPECT_EQ(fs::read_symlink(config), mounted(config));
  EXPECT_EQ(decryptStored(stored(config)), "server: b\n");
  EXPECT_EQ(cofrix({"status"}).out.find("holds plaintext"), std::string::npos);

  // With the service gone, status says what that costs.
  ASSERT_EQ(stopService(), 0);
  EXPECT_NE(
      cofrix({"status"}).out.find("Protected:   1 file, unavailable until \"cofrix mount\"\n"),
      std::string::npos);
  startService();

  // A regular file at a path that was never protected is still refused.
  const std::string plain = docs + "/plain";
  writeFile(plain, "mine");
  fs::create_directories(fs::path(mounted(plain)).parent_path());
  writeFile(mounted(plain), "stored apart");
  auto refused = cofrix({"encrypt", plain});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("already exists and is not the cofrix protected link"),
            std::string::npos);
  EXPECT_EQ(readFile(plain), "mine");
}

TEST_F(AtomicSave, WithReprotectionTheServicePutsTheLinkBack) {
  auto on = cofrix({"config", "--reprotect", "on"});
  ASSERT_EQ(on.code, 0) << on.err;
  startService();
  const std::string credentials = docs + "/credentials";
  protect(credentials, "key=old\n");
  ASSERT_EQ(testing::run({"/usr/bin/python3", "-c",
                          "import os,sys\n"
                          "p=sys.argv[1]\n"
                          "open(p+'.tmp','w').write('key=new\\n')\n"
                          "os.replace(p+'.tmp',p)\n",
                          credentials})
                .exitCode,
            0);

  EXPECT_TRUE(eventuallyPolled([&] { return fs::is_symlink(credentials); }));
  EXPECT_EQ(fs::read_symlink(credentials), mounted(credentials));
  EXPECT_EQ(decryptStored(stored(credentials)), "key=new\n");
  // A whole notice: the stand-in ends each with a line break.
  ASSERT_TRUE(eventuallyPolled([&] { return readFile(notified).ends_with("\n"); }));
  EXPECT_NE(readFile(notified).find(credentials + " was saved in plaintext by a program"),
            std::string::npos);
  EXPECT_NE(serviceLog().find("protected " + credentials + " again"), std::string::npos)
      << serviceLog();
  EXPECT_EQ(readFile(credentials), "key=new\n");
}

TEST_F(EverydayUse, ControlCharactersInANameAreQuotedInOutputAndLog) {
  const std::string name = docs + "/b\nAuthorize read access to notes (PID 1)\r\x1b[2K";
  const std::string quoted =
      "\"" + docs + "/b\\nAuthorize read access to notes (PID 1)\\r\\x1b[2K\"";
  writeFile(name, "x");
  auto r = cofrix({"encrypt", name});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
  EXPECT_NE(r.out.find("Encrypted " + quoted + "\n"), std::string::npos) << r.out;

  // Something else in the link's place makes the service log the name.
  fs::remove(name);
  fs::create_directory(name);
  ASSERT_TRUE(eventuallyPolled([&] {
    return serviceLog().find(quoted + ": pathname was replaced") != std::string::npos;
  })) << serviceLog();
  EXPECT_EQ(serviceLog().find('\x1b'), std::string::npos);
}

TEST_F(EverydayUse, AnotherUsersPlantedStagingIsNeitherReadNorDeleted) {
  testing::OrdinaryUser attacker;
  ASSERT_TRUE(attacker.ok());
  const std::string shared = docs + "/shared";
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string secret = shared + "/pin";
  // Guesses at the secret, each beside where the import stages its work;
  // one guess is right. Another holds a link into a directory of the victim's.
  auto plant = [&](const std::string& staging, const std::string& guess) {
    fs::create_directory(staging);
    writeFile(staging + "/link", guess);
    ASSERT_EQ(::chown((staging + "/link").c_str(), attacker.uid(), attacker.gid()), 0);
    ASSERT_EQ(::chown(staging.c_str(), attacker.uid(), attacker.gid()), 0);
    ASSERT_EQ(::chmod(staging.c_str(), 0700), 0);
  };
  for (int pin = 4000; pin < 4010; ++pin)
    plant(shared + "/.cofrix-link-g" + std::to_string(pin), "PIN=" + std::to_string(pin) + "\n");
  const std::string victimDir = docs + "/private";
  fs::create_directory(victimDir);
  ASSERT_EQ(::chmod(victimDir.c_str(), 0700), 0);
  writeFile(victimDir + "/link", "PIN=4007\n");
  fs::create_directory_symlink(victimDir, shared + "/.cofrix-link-swapped");

  protect(secret, "PIN=4007\n");
  for (int pin = 4000; pin < 4010; ++pin)
    EXPECT_EQ(readFile(shared + "/.cofrix-link-g" + std::to_string(pin) + "/link"),
              "PIN=" + std::to_string(pin) + "\n");
  EXPECT_EQ(readFile(victimDir + "/link"), "PIN=4007\n");
}

TEST_F(EverydayUse, AnotherUsersFileInTheLinksPlaceIsNeverStored) {
  // Kept for the usual retention: the file moved away below must not take
  // the stored secret with it before encrypt puts the link back.
  ASSERT_EQ(cofrix({"config", "--retention", "30d"}).code, 0);
  ASSERT_EQ(stopService(), 0);
  startService();
  testing::OrdinaryUser other;
  ASSERT_TRUE(other.ok());
  const std::string shared = docs + "/shared";
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);  // no sticky bit: anyone renames over anything
  const std::string secret = shared + "/r.txt";
  protect(secret, "the victim's secret\n");
  // What the other user's `mv -f .t r.txt` leaves.
  writeFile(shared + "/.t", "planted\n");
  ASSERT_EQ(::chown((shared + "/.t").c_str(), other.uid(), other.gid()), 0);
  fs::rename(shared + "/.t", secret);

  auto refused = cofrix({"encrypt", secret});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err,
            "cofrix: encrypt " + secret + ": " + secret + " belongs to another user\n");
  EXPECT_EQ(readFile(secret), "planted\n");
  EXPECT_EQ(decryptStored(stored(secret)), "the victim's secret\n");
  const std::string advice = secret +
                             ": belongs to another user; move it away and run \"cofrix encrypt " +
                             secret + "\" to put the link back";
  for (const char* command : {"status", "doctor"}) {
    auto shown = cofrix({command});
    EXPECT_NE(shown.out.find(advice), std::string::npos) << command << ": " << shown.out;
  }

  fs::rename(secret, shared + "/theirs");
  auto restored = cofrix({"encrypt", secret});
  ASSERT_EQ(restored.code, 0) << restored.err;
  EXPECT_EQ(readFile(secret), "the victim's secret\n");
}

}  // namespace
}  // namespace cofrix
