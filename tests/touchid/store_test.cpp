// The wrapper tier of the biometric store over the scripted native tier:
// statuses to errors, ownership of every native buffer, and the parent check
// that the Linux tier uses.
#include "touchid/store.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "prompt/prompter.h"
#include "support/scripted_touchid.h"
#include "support/wait.h"
#include "touchid/parent_check.h"

namespace cofrix::touchid {
namespace {

using Outcome = testing::ScriptedTouchID::Outcome;

class TouchIDStore : public ::testing::Test {
 protected:
  // Clears the scripted store, which all tests of the process share, so that no queued outcome or
  // recorded call is left from the test before.
  void SetUp() override { testing::resetScriptedTouchID(); }
  testing::ScriptedTouchID& script() { return testing::scriptedTouchID(); }
  static SecretBytes bytes(std::string_view s) { return SecretBytes(s.begin(), s.end()); }
};

TEST_F(TouchIDStore, EachStatusHasItsError) {
  // Statuses 1 and 2 have fixed messages, and the native text that comes with 2 is dropped; 3, 4
  // and 5 add the text to their own. An unknown status such as 77 is treated like 4, and both have
  // no error constant to compare with, hence the null pointer.
  struct Case {
    int32_t status;
    std::optional<std::string> text;
    std::string message;
    const Error* is;
  } cases[] = {
      {1, std::nullopt, "Touch ID is not configured for this cofrix volume; run \"cofrix touchid enable\"",
       &ErrTouchIDNotConfigured},
      {2, "Canceled by user. (com.apple.LocalAuthentication -2)", "authorization cancelled",
       &prompt::ErrAuthorizationCancelled},
      {3, "Authentication failed. (com.apple.LocalAuthentication -1)",
       "Touch ID authentication failed: Authentication failed. (com.apple.LocalAuthentication -1)",
       &ErrTouchIDAuthenticationFailed},
      {4, std::nullopt, "Touch ID error: unknown LocalAuthentication error", nullptr},
      {5, "missing entitlement (NSOSStatusErrorDomain -34018)",
       "this cofrix build cannot use Touch ID; macOS requires a signed app bundle with Keychain "
       "entitlements: missing entitlement (NSOSStatusErrorDomain -34018)",
       &ErrTouchIDUnsupportedBuild},
      {77, "odd", "Touch ID error: odd", nullptr},
  };
  for (const Case& c : cases) {
    script().next.push_back(Outcome{c.status, c.text});
    auto copied = touchIDCopy("v1", "read a file");
    ASSERT_FALSE(copied) << c.status;
    EXPECT_EQ(copied.error().message(), c.message);
    if (c.is) {
      EXPECT_TRUE(copied.error().is(*c.is)) << c.status;
    }
  }
  // Status 0 is no error even when a text comes with it. The text is allocated with strdup()
  // because the callee takes it over; nothing here frees it.
  EXPECT_FALSE(touchIDStatusError(0, strdup("ignored")));
}

TEST_F(TouchIDStore, StoreCopyExistsAndDeleteUnderTheVaultsIdentifier) {
  EXPECT_EQ(touchIDIdentifier("0123abcd"), "com.mivrak.cofrix.identity.0123abcd");
  // The empty identity is refused in the wrapper, before any native call, as the empty call log
  // shows.
  EXPECT_EQ(touchIDStore("v1", {}).error().message(), "refusing to store an empty cofrix identity");
  EXPECT_TRUE(script().calls.empty());

  EXPECT_FALSE(*touchIDExists("v1"));
  EXPECT_TRUE(touchIDDelete("v1"));  // nothing stored is no failure
  auto missing = touchIDCopy("v1", "read a file");
  EXPECT_TRUE(missing.error().is(ErrTouchIDNotConfigured));

  ASSERT_TRUE(touchIDStore("v1", bytes("first")));
  // Storing again under the same identifier replaces the first identity: one entry is left, and
  // the copy returns the second text.
  ASSERT_TRUE(touchIDStore("v1", bytes("AGE-SECRET-KEY-1SECOND")));
  EXPECT_EQ(script().stored.size(), 1u);
  EXPECT_TRUE(*touchIDExists("v1"));
  auto copied = touchIDCopy("v1", "read /notes");
  ASSERT_TRUE(copied);
  EXPECT_EQ(std::string(copied->begin(), copied->end()), "AGE-SECRET-KEY-1SECOND");
  // The native buffer went back to be wiped and freed as soon as it was copied.
  EXPECT_TRUE(script().returned);
  EXPECT_TRUE(script().wipedOnReturn);
  // The log line holds the operation, the full identifier and the reason, so the reason reaches
  // the native prompt unchanged.
  EXPECT_EQ(script().calls.back(), "copy com.mivrak.cofrix.identity.v1 read /notes");

  ASSERT_TRUE(touchIDDelete("v1"));
  EXPECT_FALSE(*touchIDExists("v1"));
  // A store that cannot be reached has to give an error and must not pass for "nothing stored",
  // which is what the line before expects as a plain false.
  script().next.push_back(Outcome{4, "store unreachable"});
  EXPECT_EQ(touchIDExists("v1").error().message(), "Touch ID error: store unreachable");
  // Nothing is stored at this point, which alone would be no failure, so the error comes from the
  // queued status. Without a native text, a stock phrase takes its place.
  script().next.push_back(Outcome{3, std::nullopt});
  EXPECT_EQ(touchIDDelete("v1").error().message(),
            "Touch ID authentication failed: unknown LocalAuthentication error");
}

TEST_F(TouchIDStore, AvailabilityAndItsReason) {
  EXPECT_TRUE(requireTouchIDAvailable());
  // With no text from the native side a general reason is given; once there is one, it is used in
  // its place after the same prefix.
  script().available = false;
  EXPECT_EQ(requireTouchIDAvailable().error().message(),
            "Touch ID is unavailable: Touch ID is unavailable or has no enrolled fingerprints");
  script().unavailableText = "No biometrics enrolled. (com.apple.LocalAuthentication -7)";
  EXPECT_EQ(requireTouchIDAvailable().error().message(),
            "Touch ID is unavailable: No biometrics enrolled. (com.apple.LocalAuthentication -7)");
}

TEST(ParentCheck, OnlyAProcessRunningThisExecutableIsTrusted) {
  EXPECT_TRUE(requireSameExecutable(getpid()));
  pid_t other = fork();
  if (other == 0) {
    execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    // Reached only if the exec failed. _exit() leaves without running the exit handlers or
    // flushing the output buffers that the child got from the test program.
    _exit(127);
  }
  // Until the exec has happened the child still runs this executable.
  EXPECT_TRUE(testing::eventually([&] {
    // The exact message is required, so that a check failing for some other reason, such as an
    // unreadable process, does not pass for a refusal.
    auto r = requireSameExecutable(other);
    return !r && r.error().message() ==
                     "process " + std::to_string(other) + " does not run this cofrix executable";
  }));
  kill(other, SIGKILL);
  // Reaping matters for the next check: until then the killed child remains as a zombie and its
  // pid is still taken.
  waitpid(other, nullptr, 0);
  EXPECT_FALSE(requireSameExecutable(other));  // gone
  EXPECT_FALSE(requireSameExecutable(0));
}

}  // namespace
}  // namespace cofrix::touchid
