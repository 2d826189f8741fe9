// cofrix passwd end to end: the askpass program answers each of its three
// questions, and the age tool is the judge of what identity.age opens with.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/env.h"
#include "support/pty.h"
#include "support/supervised_home.h"

namespace cofrix {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::Ran;
using testing::writeFile;

constexpr char kNewPassphrase[] = "a passphrase of its own";

class PasswdEndToEnd : public testing::SupervisedHome {
 protected:
  // Answers the current-passphrase question with `current`, the others with
  // the new passphrase; logs each question.
  void answerWith(const std::string& current) {
    const std::string askpass = home + "/passwd-askpass";
    writeFile(askpass, "#!/bin/sh\necho \"$1\" >> '" + asked() +
                           "'\ncase \"$1\" in\n  *current*) echo '" + current +
                           "' ;;\n  *) echo '" + kNewPassphrase + "' ;;\nesac\n");
    fs::permissions(askpass, fs::perms::owner_all);
    env.set("COFRIX_ASKPASS", askpass);
  }
  std::string asked() const { return home + "/asked"; }
  std::string identityFile() const { return vault + "/.cofrix/identity.age"; }
  // Whether the age tool opens identity.age with `passphrase`; the result is
  // the private configuration.
  std::optional<std::string> openWithAge(const std::string& passphrase) {
    const std::string out = home + "/private.json";
    fs::remove(out);
    auto r = testing::runOnTerminal({"/usr/bin/age", "-d", "-o", out, identityFile()},
                                    {passphrase}, "passphrase");
    if (r.exitCode != 0) return std::nullopt;
    return readFile(out);
  }

  testing::ScopedEnv env;
};

TEST_F(PasswdEndToEnd, TheNewPassphraseOpensTheSameIdentity) {
  auto before = openWithAge(kPassphrase);
  ASSERT_TRUE(before);
  answerWith(kPassphrase);
  Ran r = cofrix({"passwd", "--prompt", "native"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Passphrase changed\n");
  EXPECT_EQ(readFile(asked()),
            "Enter the current cofrix passphrase\nEnter the new cofrix passphrase\n"
            "Confirm the new cofrix passphrase\n");
  EXPECT_FALSE(openWithAge(kPassphrase));
  EXPECT_EQ(openWithAge(kNewPassphrase), before);
}

TEST_F(PasswdEndToEnd, AWrongCurrentPassphraseAsksNothingMore) {
  const std::string identity = readFile(identityFile());
  answerWith("not the passphrase");
  Ran r = cofrix({"passwd", "--prompt", "native"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "cofrix: incorrect passphrase\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(readFile(asked()), "Enter the current cofrix passphrase\n");
  EXPECT_EQ(readFile(identityFile()), identity);
}

TEST_F(PasswdEndToEnd, TheRunningServiceTakesTheNewOneAtOnce) {
  mountOk();
  answerWith(kPassphrase);
  Ran changed = cofrix({"passwd", "--prompt", "native"});
  ASSERT_EQ(changed.code, 0) << changed.err;
  // The service asks through the askpass program it was started with.
  auto serviceAnswers = [&](const std::string& passphrase) {
    writeFile(home + "/askpass.next", "#!/bin/sh\necho '" + passphrase + "'\n");
    fs::permissions(home + "/askpass.next", fs::perms::owner_all);
    fs::rename(home + "/askpass.next", home + "/askpass");
  };
  serviceAnswers(kNewPassphrase);
  writeFile(home + "/notes", "still readable\n");
  Ran encrypted = cofrix({"encrypt", home + "/notes"});
  ASSERT_EQ(encrypted.code, 0) << encrypted.err;
  EXPECT_EQ(readFile(home + "/notes"), "still readable\n");
  serviceAnswers(kPassphrase);
  EXPECT_FALSE(testing::run({"/bin/cat", home + "/notes"}).exitCode == 0);
}

TEST_F(PasswdEndToEnd, Refusals) {
  Ran extra = cofrix({"passwd", "now"});
  EXPECT_EQ(extra.err, "cofrix: usage: cofrix passwd [options]\n");
  Ran uninitialized = cofrix({"passwd", "--config", home + "/missing.json"});
  EXPECT_EQ(uninitialized.code, 1);
  EXPECT_TRUE(uninitialized.err.ends_with("; run \"cofrix init\" first\n")) << uninitialized.err;
}

}  // namespace
}  // namespace cofrix
