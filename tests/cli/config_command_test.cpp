// cofrix config in process: what it prints, what it writes, and that a
// refused change writes nothing at all.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <sstream>

#include "cli/commands.h"
#include "support/pty.h"

namespace cofrix::cli {
namespace {

namespace fs = std::filesystem;
using cofrix::testing::readFile;
using cofrix::testing::TempDir;
using cofrix::testing::writeFile;

// Gives each test its own directory with a vault, a mount point and a path for the settings file.
// A test writes the settings, runs the command through config, and compares the output with report
// and the file with its earlier content. The file does not exist until writeSettings is called.
class ConfigCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // Links in the temporary path are resolved first, so the expected text is built from the real
    // path.
    root = fs::canonical(dir.path()).string();
    vault = root + "/vault";
    mnt = root + "/mnt";
    settings = root + "/config.json";
    fs::create_directories(vault);
    fs::create_directories(mnt);
  }
  // Only these settings are stored, so whatever else the command shows is a default. The duration
  // is written exactly as given, which lets a test store an empty string or 300s.
  void writeSettings(const std::string& unlockFor) {
    writeFile(settings, "{\n  \"version\": 2,\n  \"vault\": \"" + vault +
                            "\",\n  \"mountPoint\": \"" + mnt + "\",\n  \"unlockFor\": \"" +
                            unlockFor + "\"\n}\n");
  }
  struct Ran {
    std::string error, out;
  };
  // The --config option goes in front, so each run uses this test's file. Text written to err is
  // dropped.
  Ran config(std::vector<std::string> args) {
    args.insert(args.begin(), {"--config", settings});
    std::ostringstream out, err;
    auto r = runConfig(args, {out, err});
    return {r ? "" : r.error().message(), out.str()};
  }
  // Builds the full expected output. The default arguments match a file from writeSettings:
  // re-protect off, 16777216 bytes (16 times 1024 times 1024) and 30 days. A test passes only what
  // it changed.
  std::string report(const std::string& mountPoint, const std::string& unlockFor,
                     const char* reprotect = "off", const std::string& maxSize = "16777216",
                     const std::string& retention = "30 days") {
    return "Config:      " + settings + "\nVault:       " + vault + "\nMount point: " + mountPoint +
           "\nUnlock for:  " + unlockFor + "\nApprovals:   " + approvals(unlockFor) +
           "\nRe-protect:  " + reprotect +
           "\nMax size:    " + maxSize + " bytes\nRetention:   " + retention + "\n";
  }
  // With an unlock duration of zero nothing reaches later runs, so the second half of the sentence
  // is missing.
  static std::string approvals(const std::string& unlockFor) {
    const std::string run = "the approved run of a program, for 1m0s";
    if (unlockFor == "0s") return run;
    return run + "; later runs of the approved program, for the unlock duration (scope: program)";
  }
  static constexpr char kNotice[] = "Restart cofrix to apply the change:\n  cofrix reload\n";

  TempDir dir;
  std::string root, vault, mnt, settings;
};

TEST_F(ConfigCommand, ShowingWritesNothing) {
  // An empty duration is shown as 0s and 300s as 5m0s, but only on screen: the file must stay the
  // same byte for byte.
  for (const char* stored : {"", "300s"}) {
    writeSettings(stored);
    std::string before = readFile(settings);
    Ran r = config({});
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.out, report(mnt, *stored ? "5m0s" : "0s"));
    EXPECT_EQ(readFile(settings), before);
  }
}

TEST_F(ConfigCommand, ChangesAreStoredAndNeedAReload) {
  // A duration given as an option is stored in its normal form, so 90s becomes 1m30s.
  struct Case {
    std::vector<std::string> args;
    std::string shown, stored;
  } cases[] = {
      {{"--unlock-for", "90s"}, "1m30s", "\"unlockFor\": \"1m30s\""},
      {{"--unlock-for", "0"}, "0s", "\"unlockFor\": \"0s\""},
      // The stored text stays as written when only the mount point changes.
      {{"--mount-point", "NEW"}, "5m0s", "\"unlockFor\": \"300s\""},
      {{"--reprotect", "on"}, "5m0s", "\"reprotect\": true"},
      {{"--max-file-size", "1048576"}, "5m0s", "\"maxFileSize\": 1048576"},
  };
  const std::string moved = root + "/elsewhere/mnt";
  // The case is copied because NEW is replaced by a path known only at run time. Settings are
  // rewritten for each case, so no change carries over.
  for (Case c : cases) {
    if (c.args[1] == "NEW") c.args[1] = moved;
    writeSettings("300s");
    Ran r = config(c.args);
    EXPECT_EQ(r.error, "") << c.args[0];
    std::string mountPoint = c.args[1] == moved ? moved : mnt;
    // The notice must follow the report directly, since the whole output is compared.
    EXPECT_EQ(r.out, report(mountPoint, c.shown, c.args[0] == "--reprotect" ? "on" : "off",
                            c.args[0] == "--max-file-size" ? c.args[1] : "16777216") +
                         kNotice);
    std::string file = readFile(settings);
    EXPECT_NE(file.find(c.stored), std::string::npos) << file;
    EXPECT_NE(file.find("\"mountPoint\": \"" + mountPoint + "\""), std::string::npos) << file;
    // Parents and all, as init makes it.
    if (mountPoint == moved) {
      // Neither elsewhere nor the mnt inside it existed before, so the command must have created
      // both.
      EXPECT_TRUE(fs::is_directory(moved));
    }
  }
}

TEST_F(ConfigCommand, RetentionIsStoredOnlyWhenNotTheDefault) {
  // Seven days are stored as 7 times 24, or 168 hours. 36h is no whole number of days and is shown
  // in hours. 30d equals the default, so the key is left out of the file.
  struct Case {
    std::string given, shown, stored;  // stored: "" when not written
  } cases[] = {
      {"7d", "7 days", "\"retention\": \"168h0m0s\""},
      {"36h", "36h0m0s", "\"retention\": \"36h0m0s\""},
      {"30d", "30 days", ""},
      {"0", "0 (deleted at once)", "\"retention\": \"0s\""},
  };
  for (const Case& c : cases) {
    writeSettings("300s");
    Ran r = config({"--retention", c.given});
    EXPECT_EQ(r.error, "") << c.given;
    EXPECT_NE(r.out.find("Retention:   " + c.shown + "\n"), std::string::npos) << r.out;
    // Compares two truth values: the warning must appear for 0 and must be absent for the other
    // values.
    EXPECT_EQ(r.out.find("deletes its encrypted file at once") != std::string::npos, c.given == "0");
    const std::string file = readFile(settings);
    if (c.stored.empty()) {
      EXPECT_EQ(file.find("retention"), std::string::npos) << file;
    } else {
      EXPECT_NE(file.find(c.stored), std::string::npos) << file;
    }
    // A second run without options reads the file back, which also shows that a missing key means
    // 30 days.
    EXPECT_NE(config({}).out.find("Retention:   " + c.shown + "\n"), std::string::npos);
  }
  // The d suffix needs a whole number that is not negative, so 1.5d and a bare d are refused.
  for (const char* bad : {"-1d", "soon", "1.5d", "d"}) {
    writeSettings("300s");
    EXPECT_EQ(config({"--retention", bad}).error, "invalid retention \"" + std::string(bad) + "\"");
  }
}

// Whom an approval reaches is stored only when it is not the default, and
// shown either way.
TEST_F(ConfigCommand, ApprovalRulesAreStoredOnlyWhenNotTheDefault) {
  struct Case {
    std::vector<std::string> args;
    std::string shown, stored;  // stored: "" when nothing is written
  } cases[] = {
      {{"--same-run-for", "5m"}, "the approved run of a program, for 5m0s; later runs",
       "\"sameRunFor\": \"5m0s\""},
      {{"--same-run-for", "0"}, "each open asks; later runs", "\"sameRunFor\": \"0s\""},
      {{"--same-run-for", "1m"}, "the approved run of a program, for 1m0s; later runs", ""},
      {{"--approval-scope", "any"}, "any program, for the unlock duration (scope: any)",
       "\"approvalScope\": \"any\""},
      {{"--approval-scope", "program"}, "later runs of the approved program", ""},
  };
  for (const Case& c : cases) {
    // The unlock duration must not be zero here, or the part about later runs, which shows the
    // scope, would be missing from the output.
    writeSettings("300s");
    Ran r = config(c.args);
    EXPECT_EQ(r.error, "") << c.args[0];
    EXPECT_NE(r.out.find("Approvals:   "), std::string::npos);
    EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
    const std::string file = readFile(settings);
    if (c.stored.empty()) {
      // Both keys must be absent, because a default value for one must not cause the other to be
      // written.
      EXPECT_EQ(file.find("sameRunFor"), std::string::npos) << file;
      EXPECT_EQ(file.find("approvalScope"), std::string::npos) << file;
    } else {
      EXPECT_NE(file.find(c.stored), std::string::npos) << file;
    }
    EXPECT_NE(config({}).out.find(c.shown), std::string::npos) << "read back";
  }
}

TEST_F(ConfigCommand, RefusalsWriteNothing) {
  // The third case joins a valid duration to a bad mount point: if options were stored one by one,
  // the duration would already be in the file. ROOT is the directory that holds the vault, so
  // containment is refused in both directions.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--unlock-for", "-5m"}, "invalid --unlock-for value \"-5m\""},
      {{"--unlock-for", "soon"}, "invalid --unlock-for value \"soon\""},
      {{"--unlock-for", "5m", "--mount-point", "VAULT/inside"},
       "vault and mount point must not contain each other"},
      {{"--mount-point", "ROOT"}, "vault and mount point must not contain each other"},
      {{"extra"}, "usage: cofrix config [options]"},
      {{"--reprotect", "yes"}, "invalid --reprotect value \"yes\" (on or off)"},
      {{"--max-file-size", "0"}, "--max-file-size must be greater than zero"},
      {{"--same-run-for", "-1s"}, "invalid --same-run-for value \"-1s\""},
      {{"--approval-scope", "everyone"}, "invalid --approval-scope value \"everyone\" (program or any)"},
  };
  for (Case c : cases) {
    for (auto& a : c.args) {
      // Dropping the five letters of VAULT leaves /inside, which is appended to the real vault
      // path.
      if (a.starts_with("VAULT")) a = vault + a.substr(5);
      if (a == "ROOT") a = root;
    }
    writeSettings("");
    std::string before = readFile(settings);
    Ran r = config(c.args);
    EXPECT_EQ(r.error, c.error) << c.args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(readFile(settings), before);
    // The mount point must be checked before its directory is made, or a refused run would leave
    // this one in the vault.
    EXPECT_FALSE(fs::exists(vault + "/inside"));
  }
}

TEST_F(ConfigCommand, AnythingMountedKeepsTheMountPoint) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  writeSettings("");
  std::string before = readFile(settings);
  // A plain tmpfs is enough to block the change, so the check does not depend on the mount being a
  // cofrix one.
  ASSERT_EQ(::mount("cofrix-test", mnt.c_str(), "tmpfs", 0, "size=1m"), 0) << strerror(errno);
  // The second target is the current mount point itself: naming it is refused too, and the new
  // duration beside it is not stored.
  for (const std::string& to : {root + "/other", mnt}) {
    Ran r = config({"--unlock-for", "5m", "--mount-point", to});
    EXPECT_EQ(r.error, "unmount cofrix before changing its mount point") << to;
    EXPECT_EQ(readFile(settings), before);
  }
  EXPECT_FALSE(fs::exists(root + "/other"));
  // The tmpfs must go before the temporary directory is removed, as a mounted directory cannot be
  // deleted. The checks in the loop do not stop the test, so this line is reached even when one
  // fails.
  EXPECT_EQ(::umount(mnt.c_str()), 0);
}

TEST_F(ConfigCommand, WithoutSettingsItAsksForInit) {
  Ran r = config({});
  // Only the end of the message is compared; the reason before it is left open.
  EXPECT_TRUE(r.error.ends_with("; run \"cofrix init\" first")) << r.error;
}

}  // namespace
}  // namespace cofrix::cli
