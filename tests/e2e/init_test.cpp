// cofrix init as a user runs it: the real binary, a temporary HOME, and the
// passphrase typed at a terminal or answered by a pinentry the test owns.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>

#include "age/x25519.h"
#include "base/text.h"
#include "support/child.h"
#include "support/pty.h"

namespace cofrix {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::runOnTerminal;
using testing::TempDir;

// Runs the init command of the built binary in child processes and judges it by its exit code, its
// printed text and the files under a temporary home. The fixture points HOME there before each
// test, so a child must be started after that and after any other variable it is to see.
// Passphrases reach init either as answers typed at a pseudo-terminal or through a fake pinentry
// steered by environment variables. The tests go from a finished vault, through a refused
// passphrase, to runs killed halfway and repeated.
const std::string kCofrix = COFRIX_BINARY;

// A terminal turns each "\n" a program prints into "\r\n"; dropping the "\r" lets expectations
// spell line ends as "\n".
std::string withoutCarriageReturns(std::string s) {
  std::erase(s, '\r');
  return s;
}

// Finds a string member by pattern, not by parsing: the optional space accepts both {"a":"b"} and
// {"a": "b"}. A number such as "version":1 does not match, and no match gives an empty string.
std::string member(const std::string& json, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(json, m, std::regex("\"" + name + "\": ?\"([^\"]*)\""))) return {};
  return m[1];
}

class InitEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolved to its canonical form, so that paths built from it have one spelling to compare
    // with those cofrix prints.
    home = fs::canonical(dir.path()).string();
    setenv("HOME", home.c_str(), 1);
    config = home + "/.config/cofrix/config.json";
  }
  TempDir dir;
  std::string home, config;
};

TEST_F(InitEndToEnd, TerminalPromptCreatesAVaultTheAgeToolCanOpen) {
  // The passphrase is given twice, once to choose it and once to confirm it.
  auto r = runOnTerminal({kCofrix, "init", "--prompt", "tty", "--unlock-for", "5m"},
                         {"correct horse", "correct horse"}, "Passphrase:");
  std::string out = withoutCarriageReturns(r.output);
  ASSERT_EQ(r.exitCode, 0) << out;
  const std::string base = home + "/.config/cofrix/";
  // The line break directly after the prompt shows that nothing typed appeared there.
  EXPECT_NE(out.find("Choose the passphrase for the new cofrix volume\nPassphrase: \n"), std::string::npos);
  EXPECT_EQ(out.find("correct horse"), std::string::npos) << "the passphrase was echoed";
  EXPECT_NE(out.find("Warning: Touch ID was not enabled: Touch ID is unavailable: this platform has no Touch ID\n"
                     "cofrix will use the volume passphrase for authorization.\n"),
            std::string::npos);
  // The 5m given on the command line comes back in its normal form, 5m0s, here and in the
  // settings.
  EXPECT_NE(out.find("Initialized cofrix\nConfig:      " + config + "\nVault:       " + base +
                     "vault\nMount point: " + base + "mnt\nPer-file authorization: 5m0s\n"
                     "Run \"cofrix mount\" to start the filesystem.\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(fs::is_directory(base + "mnt"));
  // Compares the whole file, so an added key or a changed indent fails here too.
  EXPECT_EQ(readFile(config), "{\n  \"version\": 2,\n  \"vault\": \"" + base + "vault\",\n  \"mountPoint\": \"" +
                                  base + "mnt\",\n  \"unlockFor\": \"5m0s\"\n}\n");

  // The identity opens with the age tool and belongs to the public recipient.
  const std::string vault = base + "vault/.cofrix/";
  auto dec = runOnTerminal({"/usr/bin/age", "-d", "-o", home + "/private.json", vault + "identity.age"},
                           {"correct horse"}, "passphrase");
  ASSERT_EQ(dec.exitCode, 0) << dec.output;
  std::string priv = readFile(home + "/private.json");
  std::string pub = readFile(vault + "config.json");
  // regex_match must cover the entire text: these three members in this order, with a volume id of
  // 32 lowercase hex digits.
  EXPECT_TRUE(std::regex_match(priv, std::regex("\\{\"version\":1,\"volumeId\":\"[0-9a-f]{32}\",\"identity\":\"[^\"]+\"\\}")));
  EXPECT_EQ(member(priv, "volumeId"), member(pub, "volumeId"));
  auto identity = age::X25519Identity::parse(member(priv, "identity"));
  ASSERT_TRUE(identity);
  // The recipient is computed from the private identity, so equality proves that the two files
  // hold halves of one key pair.
  EXPECT_EQ(identity->recipient().toString(), member(pub, "recipient"));

  // No answers are supplied: an initialized home has to be refused without a passphrase.
  auto again = runOnTerminal({kCofrix, "init", "--prompt", "tty"}, {}, "Passphrase:");
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_NE(again.output.find("cofrix: cofrix is already initialized at " + config), std::string::npos);
}

TEST_F(InitEndToEnd, PinentryAnswersAndNoTouchIDStaysQuiet) {
  std::string log = home + "/pinentry.log";
  setenv("FAKE_PINENTRY_PIN", "from pinentry", 1);
  setenv("FAKE_PINENTRY_LOG", log.c_str(), 1);
  std::string vault = home + "/v", mnt = home + "/m";
  auto r = runOnTerminal({kCofrix, "init", "--prompt", "pinentry", "--pinentry", FAKE_PINENTRY,
                          "--no-touchid", "--vault", vault, "--mount-point", mnt},
                         {}, "Passphrase:");
  std::string out = withoutCarriageReturns(r.output);
  ASSERT_EQ(r.exitCode, 0) << out;
  EXPECT_EQ(out.find("Warning"), std::string::npos);
  EXPECT_NE(out.find("Authorization: passphrase required for every file open\n"), std::string::npos);
  std::string lines = readFile(log);
  EXPECT_NE(lines.find("SETDESC Choose the passphrase for the new cofrix volume\n"), std::string::npos);
  EXPECT_NE(lines.find("SETDESC Confirm the passphrase for the new cofrix volume\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(vault + "/.cofrix/identity.age"));
  // Without --unlock-for the duration is zero, which the output above words as a passphrase for
  // every file open.
  EXPECT_NE(readFile(config).find("\"unlockFor\": \"0s\""), std::string::npos);
}

TEST_F(InitEndToEnd, FailedPromptWritesNoSettings) {
  auto r = runOnTerminal({kCofrix, "init", "--prompt", "tty", "--no-touchid"}, {"one", "two"}, "Passphrase:");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(withoutCarriageReturns(r.output).find("cofrix: passphrases do not match\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(config));
  // is_empty throws for a path that does not exist, so this also requires that the vault directory
  // was created.
  EXPECT_TRUE(fs::is_empty(home + "/.config/cofrix/vault"));
}

// Killed while it derives the key (after the vault's config is written), or
// by any of the usual signals, init leaves a vault nobody can unlock; the
// next init starts that vault over.
TEST_F(InitEndToEnd, AnInterruptedInitCanBeRunAgain) {
  setenv("FAKE_PINENTRY_PIN", "from pinentry", 1);
  const std::string vault = home + "/v", mnt = home + "/m";
  const std::vector<std::string> init = {kCofrix,        "init",       "--prompt", "pinentry",
                                         "--pinentry",   FAKE_PINENTRY, "--no-touchid", "--vault",
                                         vault,          "--mount-point", mnt};
  for (int signal : {SIGKILL, SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    // A config.json from the previous round would end the wait below before this child had written
    // its own.
    fs::remove_all(vault);
    testing::Child child(init, home + "/init.log");
    // Also ends when the child exits early, rather than waiting on for a file that will not come.
    ASSERT_TRUE(testing::eventuallyPolled(
        [&] { return fs::exists(vault + "/.cofrix/config.json") || !child.running(); }));
    ASSERT_EQ(::kill(child.pid(), signal), 0);
    child.waitExit();
    EXPECT_FALSE(fs::exists(config));
  }
  // The vault of the last round, the one ended by SIGHUP, is still in place, so this run meets a
  // half-made vault.
  auto again = runOnTerminal(init, {}, "Passphrase:");
  ASSERT_EQ(again.exitCode, 0) << withoutCarriageReturns(again.output);
  EXPECT_TRUE(fs::exists(vault + "/.cofrix/identity.age"));
  EXPECT_TRUE(fs::exists(config));
}

}  // namespace
}  // namespace cofrix
