// Vault-level Touch ID operations over the scripted native tier, on real
// vaults made by initVolume.
#include "touchid/identity.h"

#include <gtest/gtest.h>

#include "support/cheap_passphrase.h"
#include "support/pty.h"
#include "support/scripted_prompter.h"
#include "support/scripted_touchid.h"
#include "touchid/store.h"

namespace cofrix::touchid {
namespace {

using Outcome = testing::ScriptedTouchID::Outcome;
constexpr char kPassphrase[] = "touch id passphrase";
const Context kCtx = Context::background();

class TouchIDIdentityTest : public ::testing::Test {
 protected:
  // The scripted store is one object shared by the whole process, so queued outcomes and stored
  // identities of an earlier test would otherwise carry over.
  void SetUp() override { testing::resetScriptedTouchID(); }
  testing::ScriptedTouchID& script() { return testing::scriptedTouchID(); }
  // A vault made for the passphrase alone, cheap to unlock.
  std::string makeVault(const std::string& name) {
    std::string v = dir / name;
    testing::ScriptedPrompter p({kPassphrase, kPassphrase});
    EXPECT_TRUE(vault::initVolume(kCtx, v, p));
    // Cheapening works on a finished vault and needs its passphrase, so it comes after initVolume.
    testing::cheapenPassphrase(v, kPassphrase);
    return v;
  }
  // Looks under the identifier made from the vault's volume id, as the code under test does. An
  // empty string means that nothing is stored.
  std::string storedFor(const std::string& v) {
    auto it = script().stored.find(touchIDIdentifier(vault::loadPublicConfig(v)->volumeId));
    return it == script().stored.end() ? "" : it->second;
  }
  testing::TempDir dir;
};

TEST_F(TouchIDIdentityTest, InitKeepsTheNewIdentityOrExplainsWhyNot) {
  // A failed store with status 4 is followed by one delete, to clear what it may have left behind.
  // Status 5 means this build cannot use the store at all, so no delete is expected, and none
  // either when Touch ID is unavailable.
  struct Case {
    bool available;
    std::optional<Outcome> storeFails, deleteFails;
    bool enabled;
    std::string warning;
    size_t deletes;
  } cases[] = {
      {true, std::nullopt, std::nullopt, true, "", 0},
      {false, std::nullopt, std::nullopt, false,
       "Touch ID is unavailable: Touch ID is unavailable or has no enrolled fingerprints", 0},
      {true, Outcome{5, "no entitlement"}, std::nullopt, false,
       "this cofrix build cannot use Touch ID; macOS requires a signed app bundle with Keychain "
       "entitlements: no entitlement", 0},
      {true, Outcome{4, "store refused"}, std::nullopt, false, "Touch ID error: store refused", 1},
      {true, Outcome{4, "store refused"}, Outcome{4, "delete refused"}, false,
       "Touch ID error: store refused\nclean up incomplete Touch ID state: Touch ID error: delete refused", 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    testing::resetScriptedTouchID();
    script().available = c.available;
    // Native calls take the queued outcomes in order: the first answers the store and the second
    // the delete that cleans up after it. A delete failure queued alone would therefore hit the
    // store instead.
    if (c.storeFails) script().next.push_back(*c.storeFails);
    if (c.deleteFails) script().next.push_back(*c.deleteFails);
    // The cases get directories v0 to v4, so that none meets the vault of another.
    const std::string v = dir / ("v" + std::to_string(n++));
    testing::ScriptedPrompter p({kPassphrase, kPassphrase});
    auto outcome = initVolumePreferTouchID(kCtx, v, p);
    // Trouble with Touch ID does not fail the making of the vault; it comes back as a warning in a
    // successful outcome. If the cleanup fails too, the warning holds both errors, one per line.
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome->touchIDEnabled, c.enabled) << c.warning;
    EXPECT_EQ(outcome->warning ? outcome->warning->message() : "", c.warning);
    // Each entry in the call log starts with the name of the operation, so a prefix is enough to
    // count the deletes.
    size_t deletes = std::count_if(script().calls.begin(), script().calls.end(),
                                   [](const std::string& call) { return call.starts_with("delete"); });
    EXPECT_EQ(deletes, c.deletes) << c.warning;
    // The vault is there either way, and only an enabled one has its identity stored.
    ASSERT_TRUE(vault::loadPublicConfig(v));
    if (c.enabled) {
      SecretBytes text = testing::vaultIdentity(v, kPassphrase).toString();
      EXPECT_EQ(storedFor(v), std::string(text.begin(), text.end()));
    } else if (c.deletes == 0) {
      EXPECT_EQ(storedFor(v), "");
    }
  }
}

TEST_F(TouchIDIdentityTest, EnableDisableAndStatus) {
  const std::string v = makeVault("vault");
  // Availability is checked before the passphrase is asked for: the prompter has an answer ready,
  // and its list of questions stays empty.
  script().available = false;
  testing::ScriptedPrompter unused({kPassphrase});
  EXPECT_EQ(enableTouchID(kCtx, v, unused).error().message(),
            "Touch ID is unavailable: Touch ID is unavailable or has no enrolled fingerprints");
  EXPECT_TRUE(unused.asked.empty());
  script().available = true;

  EXPECT_FALSE(*touchIDConfigured(v));
  EXPECT_TRUE(disableTouchID(v));  // nothing stored yet
  // A wrong passphrase must leave Touch ID off, which the next check confirms.
  testing::ScriptedPrompter wrong({"not it"});
  EXPECT_EQ(enableTouchID(kCtx, v, wrong).error().message(), "incorrect passphrase");
  EXPECT_FALSE(*touchIDConfigured(v));

  // An entry left from earlier under the same identifier must be replaced by the vault's identity,
  // not kept and not taken as a reason to fail.
  script().stored[touchIDIdentifier(vault::loadPublicConfig(v)->volumeId)] = "an older right";
  testing::ScriptedPrompter right({kPassphrase});
  ASSERT_TRUE(enableTouchID(kCtx, v, right));
  // Enabling asks for the passphrase exactly once, with a text of its own that says what it is
  // for.
  ASSERT_EQ(right.asked.size(), 1u);
  EXPECT_EQ(right.asked[0].operation, "enable Touch ID");
  EXPECT_EQ(right.asked[0].description, "Enter the cofrix passphrase to enable Touch ID");
  SecretBytes text = testing::vaultIdentity(v, kPassphrase).toString();
  EXPECT_EQ(storedFor(v), std::string(text.begin(), text.end()));
  EXPECT_TRUE(*touchIDConfigured(v));
  ASSERT_TRUE(disableTouchID(v));
  EXPECT_FALSE(*touchIDConfigured(v));
  // Without the star this looks at the result itself: where there is no vault the question fails,
  // instead of being answered with "not configured" as two lines above.
  EXPECT_FALSE(touchIDConfigured(dir / "none"));
}

TEST_F(TouchIDIdentityTest, OnlyTheVaultsOwnIdentityIsHandedOut) {
  const std::string v = makeVault("vault");
  const std::string other = makeVault("other");
  const std::string id = touchIDIdentifier(vault::loadPublicConfig(v)->volumeId);
  SecretBytes own = testing::vaultIdentity(v, kPassphrase).toString();
  SecretBytes foreign = testing::vaultIdentity(other, kPassphrase).toString();
  // The first text is a valid identity of another vault and the second no identity at all, and
  // both give the same error. The third is the right one with a blank before and a newline after
  // it, which are ignored.
  struct Case {
    std::string stored, error;
  } cases[] = {
      {std::string(foreign.begin(), foreign.end()), kIdentityMismatch},
      {"not an identity", kIdentityMismatch},
      {" " + std::string(own.begin(), own.end()) + "\n", ""},
  };
  for (const Case& c : cases) {
    // Written straight into the scripted store, because enableTouchID would put the right identity
    // there.
    script().stored[id] = c.stored;
    auto got = touchIDIdentity(v, "read /notes");
    EXPECT_EQ(got ? "" : got.error().message(), c.error);
    if (got) {
      // The recipient is derived from the identity, so equal recipients show that it is this
      // vault's key.
      EXPECT_EQ(got->recipient().toString(), vault::loadPublicConfig(v)->recipient);
    }
    // Checked for refused identities as well: the native buffer has to be wiped whatever its
    // content turns out to be.
    EXPECT_TRUE(script().wipedOnReturn);
  }
  // The last case left a good identity stored, so the error here comes from the queued status 2
  // alone.
  script().next.push_back(Outcome{2, std::nullopt});
  EXPECT_TRUE(touchIDIdentity(v, "read /notes").error().is(prompt::ErrAuthorizationCancelled));
}

TEST_F(TouchIDIdentityTest, TheHelpersParentMustBeThisProgram) {
  script().parent = Outcome{4, "process 42 does not run this cofrix executable"};
  // These pids are refused before the native check is asked, as the message is not the scripted
  // one. A process whose parent has died is usually handed to pid 1, so 1 does not name a service.
  for (int32_t pid : {0, 1, -5})
    EXPECT_EQ(validateTouchIDHelperParent(pid).error().message(),
              "Touch ID helper requires a cofrix service parent");
  EXPECT_EQ(validateTouchIDHelperParent(42).error().message(),
            "Touch ID error: process 42 does not run this cofrix executable");
  // With the native check scripted to agree, 42 passes whether or not such a process exists.
  script().parent = Outcome{0, std::nullopt};
  EXPECT_TRUE(validateTouchIDHelperParent(42));
  EXPECT_TRUE(prepareTouchIDUI());
}

}  // namespace
}  // namespace cofrix::touchid
