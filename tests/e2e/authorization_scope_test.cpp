// What one approval covers, end to end: the file it was given for, for as
// long as its owner runs; and what the user is told when asked.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/child.h"
#include "support/pty.h"
#include "support/serving_home.h"

namespace cofrix {
namespace {

namespace fs = std::filesystem;
using testing::eventuallyPolled;
using testing::readFile;
using testing::writeFile;

class AuthorizationScope : public testing::ServingHome {
 protected:
  void SetUp() override {
    ServingHome::SetUp();
    cheapenPassphrase();
    notes = home + "/notes.txt";
    secret = home + "/secret.txt";
    writeFile(notes, "harmless\n");
    writeFile(secret, "SECRET\n");
  }

  void protect() {
    for (const auto& p : {notes, secret}) {
      auto r = cofrix({"encrypt", p});
      ASSERT_EQ(r.code, 0) << r.err;
    }
  }

  // An editor that holds `cofrix edit`'s session open until released.
  std::unique_ptr<testing::Child> startEditSession() {
    const std::string editor = home + "/editor", release = home + "/release";
    EXPECT_EQ(::mkfifo(release.c_str(), 0600), 0);
    writeFile(editor, "#!/bin/sh\ntouch '" + home + "/editing'\nread line < '" + release + "'\n");
    fs::permissions(editor, fs::perms::owner_all);
    auto edit = std::make_unique<testing::Child>(
        std::vector<std::string>{COFRIX_BINARY, "edit", "--vim", editor, notes},
        home + "/edit.log");
    EXPECT_TRUE(eventuallyPolled([&] { return fs::exists(home + "/editing"); }))
        << readFile(home + "/edit.log");
    return edit;
  }
  void releaseEditor() { writeFile(home + "/release", "done\n"); }

  // cat of a file's mount path: whether it printed the file.
  bool catMounted(const std::string& hostPath, std::string* out = nullptr) {
    const std::string shown = home + "/cat.out";
    auto r = testing::run({"/usr/bin/cat", mnt + hostPath}, "", shown);
    if (out) *out = readFile(shown);
    return r.exitCode == 0;
  }

  std::string notes, secret;
};

// Another process of the user puts a different protected file under the
// approved name, by a rename inside the mount or by swapping the stored
// files in the vault's folder: reading it is a new question, and a refusal
// holds.
struct Swap {
  bool editSession;
  bool inVaultFolder;
};
class SwappedFile : public AuthorizationScope, public ::testing::WithParamInterface<Swap> {};

TEST_P(SwappedFile, IsAskedForAgain) {
  const auto [editSession, inVaultFolder] = GetParam();
  if (!editSession) {
    ASSERT_EQ(cofrix({"config", "--unlock-for", "10m", "--approval-scope", "any"}).code, 0);
  }
  startService();
  protect();
  std::unique_ptr<testing::Child> edit;
  if (editSession) {
    edit = startEditSession();
  } else {
    ASSERT_TRUE(catMounted(notes));
  }
  const size_t before = prompts().size();
  if (inVaultFolder) {
    fs::rename(stored(notes), stored(notes) + ".bak");
    fs::copy_file(stored(secret), stored(notes));
  } else {
    ASSERT_EQ(::rename((mnt + notes).c_str(), (mnt + notes + ".bak").c_str()), 0);
    ASSERT_EQ(::rename((mnt + secret).c_str(), (mnt + notes).c_str()), 0);
  }

  writeFile(home + "/cancel", "");
  std::string shown;
  EXPECT_FALSE(catMounted(notes, &shown));
  EXPECT_EQ(shown.find("SECRET"), std::string::npos);
  ASSERT_EQ(prompts().size(), before + 1);
  EXPECT_EQ(prompts().back().rfind("Authorize read access to " + notes + " by /usr/bin/cat (PID ", 0),
            0u)
      << prompts().back();
  const std::string log = readFile(home + "/service.log");
  EXPECT_NE(log.find("authorization cancelled: read of " + notes + " by /usr/bin/cat (PID "),
            std::string::npos);
  if (inVaultFolder) {
    EXPECT_NE(log.find("vault file of " + notes + " changed outside cofrix"), std::string::npos)
        << log;
    EXPECT_TRUE(eventuallyPolled([&] {
      return readFile(home + "/.config/cofrix/access.log").find("\"changed-outside\"") !=
             std::string::npos;
    }));
  }
  if (edit) {
    releaseEditor();
    EXPECT_EQ(edit->waitExit(), 0) << readFile(home + "/edit.log");
  }
}

INSTANTIATE_TEST_SUITE_P(Approvals, SwappedFile,
                         ::testing::Values(Swap{true, false}, Swap{false, false}, Swap{true, true},
                                           Swap{false, true}),
                         [](const auto& p) {
                           return std::string(p.param.editSession ? "EditSession"
                                                                  : "RememberedAuthorization") +
                                  (p.param.inVaultFolder ? "InTheVaultFolder" : "InTheMount");
                         });

// An approved read is no write, and it is that program's: others ask.
TEST_F(AuthorizationScope, AReadApprovalCoversThatProgramsReadsOnly) {
  ASSERT_EQ(cofrix({"config", "--unlock-for", "5m"}).code, 0);
  startService();
  protect();
  size_t asked = prompts().size();
  ASSERT_TRUE(catMounted(notes));
  ASSERT_TRUE(catMounted(notes));
  EXPECT_EQ(prompts().size(), asked + 1) << "a later run of cat is covered";

  writeFile(home + "/cancel", "");
  struct Attempt {
    const char* what;
    std::vector<std::string> argv;
  };
  const Attempt attempts[] = {
      {"append by the shell", {"/bin/sh", "-c", "echo x >> '" + notes + "'"}},
      {"write by python", {"/usr/bin/python3", "-c", "open('" + notes + "', 'w').write('x')"}},
      {"read by python", {"/usr/bin/python3", "-c", "print(open('" + notes + "').read())"}},
  };
  for (const Attempt& a : attempts) {
    asked = prompts().size();
    EXPECT_NE(testing::run(a.argv, "", home + "/attempt.out").exitCode, 0) << a.what;
    EXPECT_EQ(prompts().size(), asked + 1) << a.what;
    EXPECT_EQ(readFile(home + "/attempt.out").find("harmless"), std::string::npos) << a.what;
  }
  fs::remove(home + "/cancel");
  std::string shown;
  ASSERT_TRUE(catMounted(notes, &shown));
  EXPECT_EQ(shown, "harmless\n");
}

// Killed and not yet reaped by its parent, `cofrix edit` no longer covers
// anyone's reads.
TEST_F(AuthorizationScope, AnEditSessionEndsWithItsOwnerBeforeTheOwnerIsReaped) {
  startService();
  protect();
  auto edit = startEditSession();
  ASSERT_TRUE(catMounted(notes)) << "the session answers while its owner runs";
  const size_t before = prompts().size();

  ASSERT_EQ(::kill(edit->pid(), SIGKILL), 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, edit->pid(), &info, WEXITED | WNOWAIT), 0);
  std::string shown;
  EXPECT_TRUE(catMounted(notes, &shown));
  EXPECT_EQ(shown, "harmless\n");
  EXPECT_EQ(prompts().size(), before + 1);
  releaseEditor();
}

// A mistyped passphrase is asked for again, saying so; each refusal is in
// the service log, never the passphrase.
TEST_F(AuthorizationScope, AMistypedPassphraseIsAskedForAgain) {
  startService();
  protect();
  writeFile(home + "/passphrase", "mistyped");
  // The second answer is the right one.
  writeFile(home + "/on-prompt", "#!/bin/sh\nif [ -e '" + home + "/asked' ]; then printf '%s' '" +
                                     kPassphrase + "' > '" + home + "/passphrase'; fi\ntouch '" +
                                     home + "/asked'\n");
  fs::permissions(home + "/on-prompt", fs::perms::owner_all);
  const size_t before = prompts().size();
  std::string shown;
  ASSERT_TRUE(catMounted(notes, &shown));
  EXPECT_EQ(shown, "harmless\n");
  auto asked = prompts();
  ASSERT_EQ(asked.size(), before + 2);
  EXPECT_EQ(asked.back().rfind("Incorrect passphrase, try again. Authorize read access to " + notes,
                               0),
            0u)
      << asked.back();

  // Three wrong answers refuse the open.
  fs::remove(home + "/on-prompt");
  writeFile(home + "/passphrase", "mistyped");
  EXPECT_FALSE(catMounted(notes));
  EXPECT_EQ(prompts().size(), before + 5);

  const std::string log = readFile(home + "/service.log");
  const std::string refusal =
      "authorization refused: read of " + notes + " by /usr/bin/cat (PID ";
  size_t refusals = 0;
  for (size_t at = log.find(refusal); at != std::string::npos; at = log.find(refusal, at + 1)) {
    ++refusals;
  }
  EXPECT_EQ(refusals, 4u) << log;
  EXPECT_EQ(log.find("mistyped"), std::string::npos);
}

}  // namespace
}  // namespace cofrix
