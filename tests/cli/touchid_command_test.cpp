// cofrix touchid in process, over the scripted biometric store and a real
// vault: every subcommand's lines, and the settings and the store kept in step.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/commands.h"
#include "cli/settings.h"
#include "support/cheap_passphrase.h"
#include "support/env.h"
#include "support/pty.h"
#include "support/scripted_prompter.h"
#include "support/scripted_touchid.h"
#include "touchid/store.h"
#include "vault/config.h"

namespace cofrix::cli {
namespace {

// Serves both to create the vault and as the answer of the fake pinentry, so enable can unlock
// what SetUp made.
constexpr char kPassphrase[] = "touch id command passphrase";
constexpr char kNotice[] = "Restart cofrix to apply the change:\n  cofrix reload\n";

// Gives each test a new vault with saved settings and Touch ID off. Tests read the outcome from
// three places: the command's output, the settings file and the scripted store.
class TouchIDCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // The scripted store is shared by the whole process, so entries and calls from an earlier test
    // would otherwise remain.
    testing::resetScriptedTouchID();
    root = dir.path().string();
    settingsPath = root + "/config.json";
    // The passphrase is queued twice, as for choosing it and confirming it.
    testing::ScriptedPrompter p({kPassphrase, kPassphrase});
    ASSERT_TRUE(vault::initVolume(Context::background(), root + "/vault", p));
    // Has to follow initVolume, since it works on the vault that call created.
    testing::cheapenPassphrase(root + "/vault", kPassphrase);
    auto s = Settings::create(settingsPath, root + "/vault", root + "/mnt", Duration::zero());
    ASSERT_TRUE(s && s->save());
    // The store's entries are keyed by this value, which is derived from the volume's ID and so
    // can only be known once the vault exists.
    identifier = touchid::touchIDIdentifier(vault::loadPublicConfig(root + "/vault")->volumeId);
    env.set("FAKE_PINENTRY_PIN", kPassphrase);
  }
  struct Ran {
    std::string error, out;
  };
  // Runs one subcommand and adds the options a test would otherwise repeat. They go after the
  // subcommand, which must stay first: {"enable"} with a prompt becomes enable, --config and its
  // path, then the pinentry options. An empty list or --help is passed on as it is.
  Ran touchid(std::vector<std::string> args, bool withPrompt = false) {
    if (args.size() > 0 && args[0] != "--help") {
      args.insert(args.begin() + 1, {"--config", settingsPath});
      if (withPrompt) args.insert(args.end(), {"--prompt", "pinentry", "--pinentry", FAKE_PINENTRY});
    }
    std::ostringstream out, err;
    auto r = runTouchID(args, {out, err});
    return {r ? "" : r.error().message(), out.str()};
  }
  // Loads the file again each time, so it shows what was saved and not what a command held in
  // memory.
  bool settingOn() { return Settings::load(settingsPath)->touchID(); }
  testing::ScriptedTouchID& script() { return testing::scriptedTouchID(); }

  testing::TempDir dir;
  testing::ScopedEnv env;
  std::string root, settingsPath, identifier;
};

// One long story in which each step relies on the state left by the one before, so the order
// matters.
TEST_F(TouchIDCommand, EnableStatusVerifyDisable) {
  EXPECT_EQ(touchid({"status"}).out, "Touch ID: disabled\n");
  EXPECT_EQ(touchid({"verify"}).error, "Touch ID is disabled");

  Ran enabled = touchid({"enable"}, true);
  EXPECT_EQ(enabled.error, "");
  EXPECT_EQ(enabled.out, std::string("Touch ID enabled\n") + kNotice);
  EXPECT_TRUE(settingOn());
  EXPECT_TRUE(script().stored.contains(identifier));
  EXPECT_EQ(touchid({"status"}).out, "Touch ID:           enabled\nProtected identity: present\n");
  EXPECT_EQ(touchid({"verify"}).out, "Touch ID verified\n");
  // The last call shows that verify really read the entry, and with which reason shown to the
  // user.
  EXPECT_EQ(script().calls.back(), "copy " + identifier + " Verify Touch ID for cofrix");

  // Enabled in the settings with the identity gone from the store.
  script().stored.clear();
  // status prints its full report and fails as well, so a script can notice the missing identity
  // from the result alone.
  Ran missing = touchid({"status"});
  EXPECT_EQ(missing.out, "Touch ID:           enabled\nProtected identity: missing\n");
  EXPECT_EQ(missing.error,
            "Touch ID is enabled but its protected identity is missing; run \"cofrix touchid enable\"");
  EXPECT_TRUE(touchid({"verify"}).error.starts_with("Touch ID is not configured for this cofrix volume"));

  // Enabling again replaces what is stored; disabling removes it.
  script().stored[identifier] = "stale";
  ASSERT_EQ(touchid({"enable"}, true).error, "");
  EXPECT_NE(script().stored[identifier], "stale");
  Ran disabled = touchid({"disable"});
  EXPECT_EQ(disabled.out, std::string("Touch ID disabled\n") + kNotice);
  EXPECT_FALSE(settingOn());
  EXPECT_FALSE(script().stored.contains(identifier));
  // Already disabled: saved again and the notice printed all the same.
  EXPECT_EQ(touchid({"disable"}).out, std::string("Touch ID disabled\n") + kNotice);
  // Disabled in the settings: the store is not consulted.
  script().stored[identifier] = "left behind";
  // Cleared so that the list holds only what the next status does.
  script().calls.clear();
  EXPECT_EQ(touchid({"status"}).out, "Touch ID: disabled\n");
  EXPECT_TRUE(script().calls.empty());
}

TEST_F(TouchIDCommand, FailuresLeaveSettingsAndStoreInStep) {
  env.set("FAKE_PINENTRY_PIN", "not the passphrase");
  // The passphrase is checked before anything is stored, so a wrong one changes neither the
  // settings nor the store.
  EXPECT_EQ(touchid({"enable"}, true).error, "incorrect passphrase");
  EXPECT_FALSE(settingOn());
  EXPECT_TRUE(script().stored.empty());

  script().available = false;
  script().unavailableText = "this platform has no Touch ID";
  // The pinentry still gives the wrong passphrase here, yet the error is about Touch ID, so
  // availability is checked first.
  EXPECT_EQ(touchid({"enable"}, true).error, "Touch ID is unavailable: this platform has no Touch ID");
  script().available = true;

  env.set("FAKE_PINENTRY_PIN", kPassphrase);
  ASSERT_EQ(touchid({"enable"}, true).error, "");
  // Queues a failure for the next call to the store, which is the removal done by disable.
  script().next.push_back({4, "store locked"});
  Ran disabled = touchid({"disable"});
  EXPECT_EQ(disabled.error,
            "Touch ID is disabled in cofrix but its protected identity could not be removed: "
            "Touch ID error: store locked");
  // The setting is turned off even though the removal failed. The error names the entry left
  // behind, and cofrix no longer uses it.
  EXPECT_FALSE(settingOn());
}

TEST_F(TouchIDCommand, DispatchAndUsage) {
  // Only the exact word --help prints the usage to the output and succeeds. "-help" is taken as
  // the name of a subcommand and refused, and no arguments at all is an error with nothing
  // printed.
  struct Case {
    std::vector<std::string> args;
    std::string error, out;
  } cases[] = {
      {{}, "usage: cofrix touchid enable|disable|status|verify [options]", ""},
      {{"--help"}, "",
       "Usage:\n  cofrix touchid enable [options]\n  cofrix touchid disable [options]\n"
       "  cofrix touchid status [options]\n  cofrix touchid verify [options]\n"},
      {{"-help"}, "unknown touchid command \"-help\"", ""},
      {{"frob"}, "unknown touchid command \"frob\"", ""},
      {{"enable", "x"}, "usage: cofrix touchid enable [options]", ""},
      {{"status", "x"}, "usage: cofrix touchid status [options]", ""},
      {{"verify", "x"}, "usage: cofrix touchid verify [options]", ""},
      {{"disable", "x"}, "usage: cofrix touchid disable [options]", ""},
  };
  for (const Case& c : cases) {
    std::ostringstream out, err;
    std::vector<std::string> args = c.args;
    // Points the two-word cases at the test's settings: {"enable", "x"} becomes enable, --config,
    // the path and x, which leaves x as the stray word to be refused.
    if (args.size() == 2) args.insert(args.begin() + 1, {"--config", settingsPath});
    auto r = runTouchID(args, {out, err});
    EXPECT_EQ(r ? "" : r.error().message(), c.error);
    EXPECT_EQ(out.str(), c.out);
  }
}

}  // namespace
}  // namespace cofrix::cli
