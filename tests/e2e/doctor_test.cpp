// cofrix doctor end to end, in each state the lifecycle commands leave the
// service and its mount in, and its test prompt through the askpass program.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "support/e2e_home.h"
#include "support/env.h"
#include "support/pty.h"
#include "support/supervised_home.h"

namespace cofrix {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::Ran;
using testing::writeFile;

// Runs the doctor command in different states of the service, mount and settings and compares what
// it prints with text built here. For the state tests, findings checks the exit code and the two
// capability lines and returns the rest, which report rebuilds from the expected service,
// filesystem and link wording. The prompt tests instead put small scripts in place of the askpass
// program and look at what those scripts recorded.
constexpr char kHeader[] = "cofrix doctor\n\nFUSE:          ready \u2014 ";
constexpr char kPromptLine[] = "Prompt:        ready \u2014 passphrase dialog through $COFRIX_ASKPASS\n";

class DoctorEndToEnd : public testing::SupervisedHome {
 protected:
  // What follows the two capability lines.
  std::string findings(const std::vector<std::string>& args = {}) {
    // Exit code 0 and an empty error stream are demanded in every state: a stopped service or
    // unusable settings are findings, not failures of the command.
    std::vector<std::string> full{"doctor"};
    full.insert(full.end(), args.begin(), args.end());
    Ran r = cofrix(full);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with(kHeader)) << r.out;
    size_t prompt = r.out.find(kPromptLine);
    EXPECT_NE(prompt, std::string::npos) << r.out;
    // Without the prompt line the whole output is returned, so the caller's comparison shows what
    // was printed instead.
    return prompt == std::string::npos ? r.out : r.out.substr(prompt + strlen(kPromptLine));
  }
  std::string accessLogPath() { return fs::path(settings).parent_path() / "access.log"; }
  // Small enough to count in bytes.
  std::string accessLog() {
    // The size is taken at the moment of the call, so the log must have stopped growing before a
    // test compares reports. A log of 312 bytes reads "312 B", a missing one "empty".
    const std::string p = accessLogPath();
    return p + " \u2014 " + (fs::exists(p) ? std::to_string(fs::file_size(p)) + " B" : "empty");
  }
  std::string report(const std::string& service, const std::string& filesystem,
                     const std::string& links) {
    // The index and update lines are fixed text, so this fits only tests that keep the index close
    // to empty.
    return "Configuration: ready \u2014 " + settings + "\nService:       " + service +
           "\nService log:   " + logPath + "\nAccess log:    " + accessLog() +
           "\nFilesystem:    " + filesystem +
           "\nLinks:         " + links + "\nIndex:         0.0 MiB of 16 MiB used (0%)" +
           "\nUpdate:        no newer release known\n";
  }
};

TEST_F(DoctorEndToEnd, EachStateOfTheServiceAndItsMount) {
  EXPECT_EQ(findings(), report("not installed", "not mounted", "0 protected links recorded"));

  mountOk();
  writeFile(home + "/notes", "kept in the vault\n");
  Ran encrypted = cofrix({"encrypt", home + "/notes"});
  ASSERT_EQ(encrypted.code, 0) << encrypted.err;
  // The authorization of its creation, written a moment later.
  ASSERT_TRUE(testing::eventuallyPolled([&] {
    return fs::exists(accessLogPath()) && fs::file_size(accessLogPath()) > 0;
  }));
  // The link is recorded by the encrypt command above and is expected again below, after the
  // service has stopped.
  EXPECT_EQ(findings(),
            report("running", "mounted \u2014 " + mnt, "1 protected link recorded"));

  leaveDeadMount();
  EXPECT_EQ(findings(), report("stopped", "mounted but unavailable \u2014 run \"cofrix reload\"",
                               "1 protected link recorded"));
}

TEST_F(DoctorEndToEnd, AnotherFilesystemAtTheMountPoint) {
  ASSERT_EQ(::mount("cofrix-test", mnt.c_str(), "tmpfs", 0, "size=1m"), 0) << strerror(errno);
  // An EXPECT rather than an ASSERT, so that a mismatch still reaches the umount below and the
  // tmpfs does not stay on the mount point.
  EXPECT_EQ(findings(), report("not installed", "mount point occupied by another filesystem",
                               "0 protected links recorded"));
  EXPECT_EQ(::umount(mnt.c_str()), 0);
}

TEST_F(DoctorEndToEnd, SettingsItCannotUseEndTheReport) {
  EXPECT_EQ(findings({"--config", home + "/missing.json"}),
            "Configuration: not initialized \u2014 run \"cofrix init\"\n");
  writeFile(home + "/broken.json", "{\"version\": 2,");
  std::string broken = findings({"--config", home + "/broken.json"});
  // Only the start is compared, since the parser's own message follows. The single newline checked
  // next shows that the report ended with this line.
  EXPECT_TRUE(broken.starts_with("Configuration: unavailable \u2014 parse cofrix settings: "))
      << broken;
  EXPECT_EQ(std::count(broken.begin(), broken.end(), '\n'), 1) << broken;
  // An index it cannot read is one finding among the others.
  writeFile(vault + "/.cofrix/metadata.json", "[");
  std::string report = findings();
  // The newline in front ties the match to the start of a line. The filesystem line after it shows
  // that the report went on past the unreadable index.
  EXPECT_NE(report.find("\nLinks:         unavailable \u2014 "), std::string::npos) << report;
  EXPECT_NE(report.find("\nFilesystem:    not mounted\n"), std::string::npos) << report;
}

TEST_F(DoctorEndToEnd, TheTestPromptAsksAndDiscards) {
  const std::string asked = home + "/asked";
  // The second case has no settings file and must still succeed, as the prompt does not depend on
  // one. The third lets the askpass program fail, which counts as cancelling.
  struct Case {
    bool settings;
    int askpassExit;
  } cases[] = {{true, 0}, {false, 0}, {true, 1}};
  for (const Case& c : cases) {
    const std::string askpass = home + "/test-askpass";
    // The script appends its prompt text, so asking twice would leave two lines and fail the
    // comparison below. Its answer is deliberately wrong: success shows that the input is not
    // checked against the vault.
    writeFile(askpass, "#!/bin/sh\necho \"$1\" >> '" + asked + "'\necho 'not the passphrase'\nexit " +
                           std::to_string(c.askpassExit) + "\n");
    fs::permissions(askpass, fs::perms::owner_all);
    testing::ScopedEnv env;
    env.set("COFRIX_ASKPASS", askpass);
    std::vector<std::string> args{"doctor", "--test-prompt"};
    if (!c.settings) args.insert(args.end(), {"--config", home + "/missing.json"});
    Ran r = cofrix(args);
    const std::string opening =
        "\nOpening an authorization prompt. Its input will be discarded.\n";
    if (c.askpassExit == 0) {
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_TRUE(r.out.ends_with(opening + "Prompt test: successful\n")) << r.out;
    } else {
      EXPECT_EQ(r.code, 1);
      // Ending with the opening text means that no success line was printed after it.
      EXPECT_TRUE(r.out.ends_with(opening)) << r.out;
      EXPECT_EQ(r.err, "cofrix: test authorization prompt: authorization cancelled\n");
    }
    EXPECT_EQ(readFile(asked), "Test the cofrix authorization prompt\n");
    // Each case must start without the file, or the appended lines would add up.
    fs::remove(asked);
  }
}

// What is typed into the test prompt may be the real passphrase: the doctor
// is then out of reach of the user's other programs. Without the privilege
// to pass over that (the capability to trace), the askpass it runs cannot
// open its memory.
TEST_F(DoctorEndToEnd, TheTestPromptKeepsOtherProgramsOut) {
  const std::string askpass = home + "/test-askpass", found = home + "/found";
  // $PPID is the process that started the script. Since true does nothing, the group fails only if
  // the redirection cannot open that process's memory, and the result goes to a file. The script
  // then answers in either case, so the prompt itself succeeds.
  writeFile(askpass, "#!/bin/sh\n{ true </proc/$PPID/mem; } 2>/dev/null && echo open >'" + found +
                         "' || echo refused >'" + found + "'\necho secret\n");
  fs::permissions(askpass, fs::perms::owner_all);
  testing::ScopedEnv env;
  env.set("COFRIX_ASKPASS", askpass);
  std::vector<std::string> argv;
  // Root would pass the kernel's check through this capability. Taking it out of the bounding set
  // keeps the exec of the doctor, and of the askpass after it, from gaining it again. Other users
  // run the binary directly.
  if (::geteuid() == 0) argv = {"/usr/bin/setpriv", "--inh-caps=-all", "--bounding-set=-sys_ptrace"};
  argv.insert(argv.end(), {COFRIX_BINARY, "doctor", "--test-prompt"});
  Ran r = runProgram(argv);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(readFile(found), "refused\n");
}

}  // namespace
}  // namespace cofrix
