/*
 * Checks how a prompt's lifetime is tied to two tokens at once, the caller's request and the
 * program's shutdown. The first tests join the tokens directly; the later ones put a recorder or a
 * real askpass process behind the shutdown wrapper and look at what the inner prompter was handed.
 * The recorder keeps both the token and the state it had during the call, so a test can tell "live
 * while prompting" from "released afterwards".
 */
#include <gtest/gtest.h>

#include <future>

#include "prompt/fixtures.h"
#include "prompt/prompters.h"
#include "support/env.h"
#include "support/pty.h"

namespace cofrix::prompt {
namespace {

using namespace std::chrono_literals;

TEST(CombinePromptContexts, EndsWithEitherToken) {
  auto shutdownRoot = Context::withCancel(Context::background());
  auto requestRoot = Context::withCancel(Context::background());
  auto [combined, release] = combinePromptContexts(requestRoot.first, shutdownRoot.first);
  EXPECT_FALSE(combined.done());
  // The second member of the pair cancels the first. The check that follows does not wait, so the
  // end has to reach the combined token before this call returns.
  shutdownRoot.second();
  EXPECT_TRUE(combined.done());
  EXPECT_EQ(*combined.err(), ErrCanceled);
  EXPECT_FALSE(requestRoot.first.done());
  release();

  // Neither parent ends here, so release alone must end the combined token. The temporary pair
  // drops its cancel function at once, and that must not count as cancelling.
  auto [other, releaseOther] = combinePromptContexts(
      Context::withCancel(Context::background()).first, Context::background());
  EXPECT_FALSE(other.done());
  releaseOther();
  EXPECT_TRUE(other.done());
}

TEST(CombinePromptContexts, RequestEndingPassesItsErrorOn) {
  auto [timed, cancel] = Context::withTimeout(Context::background(), 10ms);
  auto [combined, release] = combinePromptContexts(timed, Context::background());
  // The 10 ms timeout is what ends the wait; 30 s is just the upper bound. The error must stay the
  // deadline's and not turn into ErrCanceled.
  ASSERT_TRUE(combined.waitFor(30s));
  EXPECT_EQ(*combined.err(), ErrDeadlineExceeded);
  release();
}

TEST(CombinePromptContexts, EndedShutdownEndsItAtOnce) {
  auto [shutdown, stop] = Context::withCancel(Context::background());
  stop();
  auto [combined, release] = combinePromptContexts(Context::background(), shutdown);
  EXPECT_TRUE(combined.done());
  release();
}

// Records the token each call saw and can hand out an identity.
class Recorder : public Prompter {
 public:
  Result<SecretBytes> prompt(const Context& ctx, const PromptRequest& request) override {
    seen = ctx;
    lastRequest = request;
    // Sampled here because the stored token is expected to have ended by the time a test can look
    // at it.
    doneDuringCall = ctx.done();
    return secretFrom("pw");
  }
  std::optional<Context> seen;
  PromptRequest lastRequest;
  bool doneDuringCall = false;
};

// prompt() is inherited from Recorder. promptIdentity() fills the same two token fields but leaves
// lastRequest untouched.
class IdentityRecorder final : public Recorder, public IdentityPrompter {
 public:
  Result<age::X25519Identity> promptIdentity(const Context& ctx, const PromptRequest&) override {
    seen = ctx;
    doneDuringCall = ctx.done();
    return age::X25519Identity::generate();
  }
};

TEST(WrapForShutdown, KeepsTheIdentityInterfaceOnlyWhenThereIsOne) {
  auto [shutdown, stop] = Context::withCancel(Context::background());
  auto plain = wrapForShutdown(std::make_shared<Recorder>(), shutdown);
  // Callers find the identity interface by dynamic_cast, so a wrapper that always derived from
  // IdentityPrompter would promise something a plain prompter cannot do.
  EXPECT_EQ(dynamic_cast<IdentityPrompter*>(plain.get()), nullptr);

  auto inner = std::make_shared<IdentityRecorder>();
  auto wrapped = wrapForShutdown(inner, shutdown);
  auto* identity = dynamic_cast<IdentityPrompter*>(wrapped.get());
  ASSERT_NE(identity, nullptr);
  auto id = identity->promptIdentity(Context::background(), {});
  ASSERT_TRUE(id);
  ASSERT_TRUE(inner->seen);
  EXPECT_FALSE(inner->doneDuringCall);
  EXPECT_TRUE(inner->seen->done());  // released once the call returned
}

TEST(WrapForShutdown, PassesTheRequestAndResultThroughUnchanged) {
  auto inner = std::make_shared<Recorder>();
  auto wrapped = wrapForShutdown(inner, Context::background());
  PromptRequest request{"/a", "edit", 9, "custom"};
  auto r = wrapped->prompt(Context::background(), request);
  ASSERT_TRUE(r);
  EXPECT_EQ(asText(*r), "pw");
  EXPECT_EQ(inner->lastRequest.description, "custom");
  EXPECT_EQ(inner->lastRequest.pid, 9u);
}

TEST(WrapForShutdown, AfterTheCallShutdownLeavesTheRequestTokenAlone) {
  auto [shutdown, stop] = Context::withCancel(Context::background());
  auto [request, cancelRequest] = Context::withCancel(Context::background());
  auto inner = std::make_shared<Recorder>();
  auto wrapped = wrapForShutdown(inner, shutdown);
  ASSERT_TRUE(wrapped->prompt(request, {}));
  stop();
  EXPECT_FALSE(request.done());
}

#ifndef __APPLE__
TEST(WrapForShutdown, ShutdownEndsAWrappedDialogPrompt) {
  testing::TempDir dir;
  std::string pidFile = dir / "pid";
  testing::ScopedEnv env;
  env.set("COFRIX_ASKPASS", FAKE_ASKPASS)
      .set("FAKE_ASKPASS_HANG", "1")
      .set("FAKE_ASKPASS_PIDFILE", pidFile)
      .unset("FAKE_ASKPASS_ARGS");
  auto dialog = newNativePrompter();
  ASSERT_TRUE(dialog) << dialog.error().message();
  auto [shutdown, stop] = Context::withCancel(Context::background());
  auto wrapped = wrapForShutdown(std::shared_ptr<Prompter>(std::move(*dialog)), shutdown);

  auto [request, cancelRequest] = Context::withCancel(Context::background());
  auto pending = std::async(std::launch::async,
                            [&, request = request] { return wrapped->prompt(request, {}); });
  // A line in the PID file shows that the dialog process is running. Stopping earlier could end
  // the call before there was a process to kill.
  ASSERT_TRUE(testing::waitForLine(pidFile));
  pid_t pid = testing::readPid(pidFile);
  stop();
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrAuthorizationCancelled);
  // A killed child that nobody has waited for still answers kill(pid, 0), so this also requires
  // the prompter to reap it before returning.
  EXPECT_TRUE(testing::processGone(pid));
  EXPECT_FALSE(request.done());
}
#endif

}  // namespace
}  // namespace cofrix::prompt
