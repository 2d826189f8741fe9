// The service side of the Touch ID helper protocol against small scripts
// standing in for the helper, and the helper side: the real program over
// the scripted store.
#include "touchid/helper_prompter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/subprocess.h"
#include "support/cheap_passphrase.h"
#include "support/env.h"
#include "support/pty.h"
#include "support/scripted_prompter.h"
#include "support/wait.h"
#include "touchid/identity.h"
#include "touchid/prompter.h"
#include "touchid/store.h"

namespace cofrix::touchid {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr char kPassphrase[] = "helper passphrase";

// The vault and its identity are made once for the suite and shared, so a test must leave them as
// they are. The directory and the environment belong to the single test.
class TouchIDHelper : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Held by pointer so that TearDownTestSuite decides when the directory goes, and not the
    // destruction of statics at exit.
    suiteDir = new testing::TempDir;
    vault = (*suiteDir) / "vault";
    testing::ScriptedPrompter p({kPassphrase, kPassphrase});
    ASSERT_TRUE(vault::initVolume(Context::background(), vault, p));
    testing::cheapenPassphrase(vault, kPassphrase);
    SecretBytes text = testing::vaultIdentity(vault, kPassphrase).toString();
    identity = std::string(text.begin(), text.end());
  }
  static void TearDownTestSuite() { delete suiteDir; }

  // A stand-in helper: `body` after recording its arguments.
  std::string script(const std::string& body) {
    const std::string path = dir / "helper";
    // Each argument lands on a line of its own in `args`, and each run overwrites the file, so it
    // shows the latest run. The body comes after that and decides what the helper answers and how
    // it exits.
    testing::writeFile(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir / "args") + "'\n" + body + "\n");
    // The script is started directly through its #! line, which needs the execute bit.
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  // Goes through the whole service side: it starts the executable, passes it the vault and the
  // reason, and checks the answer against the recipient in the vault's public config. The fixed
  // request is what the expected reason text in the first test is made from.
  Result<age::X25519Identity> ask(const std::string& executable, const Context& ctx,
                                  Duration timeout = kTouchIDTimeout) {
    TouchIDHelperPrompter p(executable, vault, loadPublicRecipient(), timeout);
    return p.unlockIdentity(ctx, prompt::PromptRequest{.path = "/notes/todo.txt", .operation = "read", .pid = 4242});
  }
  std::string message(const Result<age::X25519Identity>& r) { return r ? "" : r.error().message(); }
  // An unreadable config is recorded as a failure here and gives an empty recipient, so the caller
  // can carry on to its own checks.
  static std::string loadPublicRecipient() {
    auto config = vault::loadPublicConfig(vault);
    EXPECT_TRUE(config);
    return config ? config->recipient : "";
  }

  static inline testing::TempDir* suiteDir = nullptr;
  static inline std::string vault, identity;
  testing::TempDir dir;
  testing::ScopedEnv env;
};

TEST_F(TouchIDHelper, TheProtocolSeenFromTheService) {
  SecretBytes other = age::X25519Identity::generate()->toString();
  // The scripts take the identities from the environment they inherit, which keeps the keys out of
  // the script text and the recorded arguments.
  env.set("ID", identity).set("OTHER", std::string(other.begin(), other.end()));
  // Descriptor 3 is the channel on which the helper answers. The newline after the identity is
  // accepted.
  auto got = ask(script("printf '%s\\n' \"$ID\" >&3"), Context::background());
  ASSERT_TRUE(got) << message(got);
  // The request carries a pid but names no program, so the reason speaks of an unidentified
  // program and gives the number.
  EXPECT_EQ(testing::readFile(dir / "args"),
            "__touchid-helper\n--vault\n" + vault +
                "\n--reason\nAuthorize read access to /notes/todo.txt by an unidentified program "
                "(PID 4242)\n");

  // The first body sends the right identity and then 1000 blanks. It is refused although a single
  // trailing newline passes, so the length of the answer counts and not just its trimmed text. In
  // the last two, what the helper wrote to standard error is added after the exit status; with
  // nothing written, the message ends at the status.
  struct Case {
    std::string body, error;
  } cases[] = {
      {"printf '%s' \"$ID\" >&3; printf '%1000s' '' >&3",
       "Touch ID helper returned an invalid identity"},
      // Standard output is not the channel.
      {"printf '%s\\n' \"$ID\"", "Touch ID helper returned an invalid identity"},
      {"", "Touch ID helper returned an invalid identity"},
      {"echo AGE-SECRET-KEY-1NOTANIDENTITY >&3", "Touch ID helper returned an invalid identity"},
      // Some identity, but not this vault's.
      {"printf '%s\\n' \"$OTHER\" >&3", kIdentityMismatch},
      {"echo 'cofrix: authorization cancelled' >&2; exit 1",
       "Touch ID helper: " + (dir / "helper") + " exited with status 1: cofrix: authorization cancelled"},
      {"exit 3", "Touch ID helper: " + (dir / "helper") + " exited with status 3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message(ask(script(c.body), Context::background())), c.error) << c.body;
  }
  // A helper that cannot be started fails before any protocol. Only the start of the message is
  // compared, as the rest depends on the path and the system's error.
  EXPECT_TRUE(ask(dir / "missing", Context::background()).error().message().starts_with("Touch ID helper: start "));
}

TEST_F(TouchIDHelper, AHelperThatDoesNotAnswerIsKilled) {
  const std::string started = dir / "started";
  // The file tells the test that the script is running. With exec, sleep takes over the shell's
  // pid, so killing the helper ends the sleep too instead of leaving it behind as an orphan.
  const std::string hang = script("touch '" + started + "'; exec sleep 3600");
  auto timedOut = ask(hang, Context::background(), 200ms);
  EXPECT_TRUE(timedOut.error().is(ErrTouchIDTimedOut)) << message(timedOut);

  // The timed-out run may have left its marker. With that still there, the canceller would cancel
  // before the second helper had started.
  fs::remove(started);
  auto [ctx, cancel] = Context::withCancel(Context::background());
  // Cancels once the helper is up, or after the 30 seconds of eventually() if it never comes up.
  // The thread is joined at the end of the test, before the names it captured by reference go out
  // of scope.
  std::jthread canceller([&] {
    testing::eventually([&] { return fs::exists(started); });
    cancel();
  });
  // The cancelled context's own error comes through, neither as a time-out nor with the "Touch ID
  // helper: " prefix.
  EXPECT_EQ(message(ask(hang, ctx)), "context canceled");
}

TEST_F(TouchIDHelper, TheHelperItself) {
  // In the second case the secret is there to be released and the helper still fails on its
  // parent, so a good secret does not make up for a refused parent. The last secret is no valid
  // identity and is reported as one that does not match.
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> extra;
    std::string error;  // what the service is told; empty: the identity
  } cases[] = {
      {{{"SCRIPTED_TOUCHID_SECRET", identity}}, {}, ""},
      {{{"SCRIPTED_TOUCHID_SECRET", identity}, {"SCRIPTED_TOUCHID_PARENT", "4"}}, {},
       "cofrix: reject untrusted Touch ID helper parent: Touch ID error: scripted parent status 4"},
      {{{"SCRIPTED_TOUCHID_STATUS", "2"}}, {}, "cofrix: authorization cancelled"},
      {{}, {}, "cofrix: Touch ID is not configured for this cofrix volume; run \"cofrix touchid enable\""},
      {{{"SCRIPTED_TOUCHID_SECRET", "AGE-SECRET-KEY-1QQQQ"}}, {},
       "cofrix: Touch ID identity does not match the cofrix volume"},
  };
  for (const Case& c : cases) {
    // Made anew for each case: the fourth expects an unconfigured store, which needs the secret
    // set by earlier cases to be gone.
    testing::ScopedEnv scoped;
    for (const auto& [k, v] : c.env) scoped.set(k, v);
    auto got = ask(TOUCHID_TEST_HELPER, Context::background());
    if (c.error.empty()) {
      ASSERT_TRUE(got) << message(got);
      SecretBytes text = got->toString();
      EXPECT_EQ(std::string(text.begin(), text.end()), identity);
    } else {
      EXPECT_EQ(message(got), "Touch ID helper: " + std::string(TOUCHID_TEST_HELPER) +
                                  " exited with status 1: " + c.error);
    }
  }
  // Run by hand: refused before anything else, and nothing on standard output.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"__touchid-helper", "--vault", vault, "--reason", "r", "extra"},
        std::vector<std::string>{"__touchid-helper", "--vault", vault}}) {
    // The first list has one argument too many and the second lacks --reason. Neither run is given
    // a channel, yet the error is about the request, which shows that the arguments are checked
    // first.
    std::vector<std::string> argv{TOUCHID_TEST_HELPER};
    argv.insert(argv.end(), args.begin(), args.end());
    SubprocessOptions options;
    options.argv = argv;
    auto child = Subprocess::start(Context::background(), std::move(options));
    ASSERT_TRUE(child);
    auto r = child->wait();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 1);
    EXPECT_EQ(r->output, "");
    EXPECT_TRUE(r->error.ends_with("cofrix: invalid Touch ID helper request\n")) << r->error;
  }
}

}  // namespace
}  // namespace cofrix::touchid
