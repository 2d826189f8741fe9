/*
 * Runs the command line inside the test process and compares the returned result with the text on
 * both output streams. The first tests cover how the command word is chosen and what each choice
 * prints. The fixture at the end points HOME at an empty directory, so that a refused init can be
 * shown to leave no file behind.
 */
#include "cli/app.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cli/flags.h"
#include "support/pty.h"

namespace cofrix::cli {
namespace {

// The error message is carried in result and is separate from err: for an unknown command, err
// holds just the usage text.
struct Outcome {
  Result<void> result;
  std::string out, err;
};

Outcome runWith(std::vector<std::string> args) {
  std::ostringstream out, err;
  auto r = runCLI(args, out, err);
  return {r, out.str(), err.str()};
}

TEST(Dispatch, UsageHasTwentyThreeLinesAndTheDocumentationAddress) {
  std::string usage = usageText();
  // The text has 23 lines but 22 newlines, because the last line ends without one.
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 22);
  EXPECT_TRUE(usage.starts_with("cofrix exposes age-encrypted files through one local FUSE filesystem.\n\nUsage:\n"));
  EXPECT_NE(usage.find("\n  cofrix status [options]\n  cofrix log [options]\n"), std::string::npos);
  EXPECT_NE(usage.find("\n  cofrix touchid enable|disable|status|verify [options]\n  cofrix version\n\n"),
            std::string::npos);
  EXPECT_NE(usage.find("\nRun \"cofrix COMMAND -h\" for command-specific options.\nMachine-readable documentation: http"),
            std::string::npos);
  EXPECT_NE(usage.back(), '\n');
}

TEST(Dispatch, WordsAndTheirOutcomes) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: success
    std::string out, err;
  };
  // The printed usage ends in a newline that usageText leaves out, so it is added here.
  const std::string usage = usageText() + "\n";
  // Usage goes to out when it was asked for and to err when the command word is missing or
  // unknown. Words are case-sensitive, and -help with one dash is unknown although -version is
  // accepted. An extra word after help is ignored.
  const Case cases[] = {
      {{}, "missing command", "", usage},
      {{"frob"}, "unknown command \"frob\"", "", usage},
      {{"-help"}, "unknown command \"-help\"", "", usage},
      {{"Init"}, "unknown command \"Init\"", "", usage},
      {{"-h"}, "", usage, ""},
      {{"help", "extra"}, "", usage, ""},
      {{"--help"}, "", usage, ""},
      {{"version"}, "", "cofrix 0.2.0\n", ""},
      {{"--version"}, "", "cofrix 0.2.0\n", ""},
      {{"-version"}, "", "cofrix 0.2.0\n", ""},
  };
  for (const Case& c : cases) {
    Outcome o = runWith(c.args);
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    if (c.error.empty()) {
      EXPECT_TRUE(o.result) << name;
    } else {
      ASSERT_FALSE(o.result) << name;
      EXPECT_EQ(o.result.error().message(), c.error);
    }
    EXPECT_EQ(o.out, c.out) << name;
    EXPECT_EQ(o.err, c.err) << name;
  }
}

TEST(Dispatch, UnprotectAndEncryptRefuseBeforeAskingAnything) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"unprotect", "a", "b"}, "usage: cofrix unprotect [options] [FILE]"},
      {{"unprotect", "--max-file-size", "0"}, "--max-file-size must be greater than zero"},
      {{"encrypt"}, "cofrix encrypt requires at least one FILE"},
      {{"edit", "a", "b"}, "usage: cofrix edit [options] FILE"},
  };
  // Each refusal must come back as the result's error with nothing on out; err is not compared
  // here.
  for (const Case& c : cases) {
    Outcome o = runWith(c.args);
    ASSERT_FALSE(o.result) << c.error;
    EXPECT_EQ(o.result.error().message(), c.error);
    EXPECT_EQ(o.out, "");
  }
  // Help for a single command goes to err, whereas the general help goes to out.
  Outcome help = runWith({"unprotect", "-h"});
  EXPECT_TRUE(help.err.starts_with("Usage: cofrix unprotect [options] [FILE]\n\n"
                                   "With FILE, remove protection only from that file.\n"
                                   "Without FILE, remove protection from every cofrix file.\n\n"
                                   "Options:\n  -config string\n"))
      << help.err;
  EXPECT_NE(help.err.find("  -prompt string\n    \tauthorization backend: \"configured\", \"tty\", "
                          "\"native\", \"pinentry\", or \"auto\" (default \"configured\")\n"),
            std::string::npos)
      << help.err;
}

// HOME has to be set before a command runs, since the default paths that init prints are built
// from it.
class InitFlagsTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("HOME", home.path().c_str(), 1); }
  cofrix::testing::TempDir home;
};

TEST_F(InitFlagsTest, HelpPrintsTheFlagListAndWritesNothing) {
  Outcome o = runWith({"init", "-h"});
  ASSERT_FALSE(o.result);
  // Asking init for help returns a failed result marked ErrHelp, whereas the top-level -h
  // succeeds. A caller must tell this error from a real one.
  EXPECT_TRUE(o.result.error().is(ErrHelp));
  std::string dflt = home.path().string() + "/.config/cofrix/";
  // The whole text is compared, so a new flag, a changed default or another order of flags needs a
  // change here too.
  EXPECT_EQ(o.err,
            "Usage of init:\n"
            "  -config string\n    \tpath to the cofrix settings file (default \"" + dflt + "config.json\")\n"
            "  -mount-point string\n    \tdirectory where cofrix is mounted (default \"" + dflt + "mnt\")\n"
            "  -no-touchid\n    \tdisable the default Touch ID setup on macOS\n"
            "  -pinentry string\n    \tpath to an optional pinentry executable\n"
            "  -prompt string\n    \tprompt backend: \"tty\", \"native\", \"pinentry\", or \"auto\" (default \"auto\")\n"
            "  -unlock-for duration\n    \tper-file authorization duration\n"
            "  -vault string\n    \tdirectory that stores encrypted data (default \"" + dflt + "vault\")\n");
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

TEST_F(InitFlagsTest, RefusalsBeforeAnyPrompt) {
  std::string cfg = home / "cfg.json";
  struct Case { std::vector<std::string> args; std::string error; };
  // Backend names are case-sensitive, so TTY is unknown. The nested pair puts the mount point
  // v/mnt inside the vault v. The negative duration is joined to its flag with an equals sign.
  const Case cases[] = {
      {{"init", "extra"}, "usage: cofrix init [options]"},
      {{"init", "--prompt", "tty", "--unlock-for=-1s"}, "unlock duration cannot be negative"},
      {{"init", "--prompt", "TTY"}, "unknown prompt backend \"TTY\""},
      {{"init", "--prompt", "tty", "--vault", home / "v", "--mount-point", home / "v/mnt"},
       "vault and mount point must not contain each other"},
      {{"init", "--unlock-for", "soon"}, "invalid value \"soon\" for flag -unlock-for: parse error"},
      {{"init", "--bogus"}, "flag provided but not defined: -bogus"},
  };
  for (const Case& c : cases) {
    Outcome o = runWith(c.args);
    ASSERT_FALSE(o.result) << c.error;
    EXPECT_EQ(o.result.error().message(), c.error);
  }
  // One check after the loop covers all the cases, since a file left by any of them would still be
  // there. It must come before cfg.json is written into the same directory.
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));

  // The file holds no settings at all, yet init refuses to replace it.
  cofrix::testing::writeFile(cfg, "{}");
  Outcome again = runWith({"init", "--config", cfg});
  ASSERT_FALSE(again.result);
  EXPECT_EQ(again.result.error().message(), "cofrix is already initialized at " + cfg);
}

}  // namespace
}  // namespace cofrix::cli
