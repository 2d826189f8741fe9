/*
 * Checks that unlocking an identity ends when either the caller's request or the program's
 * shutdown does. The token tests join the two directly; the wrapper tests then place an identity
 * source behind wrapForShutdown, first a recorder that answers at once and then one that waits on
 * a real askpass dialog. They look at the token during the call, after it, and at the caller's own
 * token, which the wrapper must leave alone.
 */
#include <gtest/gtest.h>

#include <future>

#include "prompters/fixtures.h"
#include "prompters/prompters.h"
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
  shutdownRoot.second();
  EXPECT_TRUE(combined.done());
  EXPECT_EQ(*combined.err(), ErrCanceled);
  // Ending flows from parent to combined token and not across to the other parent; otherwise a
  // shutdown would cancel a token that belongs to the caller.
  EXPECT_FALSE(requestRoot.first.done());
  release();

  auto [other, releaseOther] = combinePromptContexts(
      Context::withCancel(Context::background()).first, Context::background());
  EXPECT_FALSE(other.done());
  // With both parents still live, release is the one thing that can end this token.
  releaseOther();
  EXPECT_TRUE(other.done());
}

TEST(CombinePromptContexts, RequestEndingPassesItsErrorOn) {
  auto [timed, cancel] = Context::withTimeout(Context::background(), 10ms);
  // The shutdown side never ends here, so the error can come from the request alone. It must
  // arrive as the deadline error, not as a plain cancellation.
  auto [combined, release] = combinePromptContexts(timed, Context::background());
  ASSERT_TRUE(combined.waitFor(30s));
  EXPECT_EQ(*combined.err(), ErrDeadlineExceeded);
  release();
}

TEST(CombinePromptContexts, EndedShutdownEndsItAtOnce) {
  auto [shutdown, stop] = Context::withCancel(Context::background());
  stop();
  // The shutdown ended before the tokens were joined, so no later event will announce it; its
  // state has to be looked at while combining.
  auto [combined, release] = combinePromptContexts(Context::background(), shutdown);
  EXPECT_TRUE(combined.done());
  release();
}

// Records the token and request each call saw; hands out an identity.
class Recorder final : public IdentitySource {
 public:
  Result<age::X25519Identity> unlockIdentity(const Context& ctx,
                                             const PromptRequest& request) override {
    seen = ctx;
    lastRequest = request;
    doneDuringCall = ctx.done();
    return answer;
  }
  // Made once per recorder, so a test can compare what came out of the wrapper with what went in.
  age::X25519Identity answer = *age::X25519Identity::generate();
  std::optional<Context> seen;
  PromptRequest lastRequest;
  bool doneDuringCall = false;
};

// A passphrase prompt in front of the identity: the shutdown must reach it.
class PromptingSource final : public IdentitySource {
 public:
  explicit PromptingSource(std::unique_ptr<Prompter> prompter) : prompter_(std::move(prompter)) {}
  Result<age::X25519Identity> unlockIdentity(const Context& ctx,
                                             const PromptRequest& request) override {
    // A failed prompt returns its error from here, so no identity is generated unless a passphrase
    // was given.
    TRY(prompter_->prompt(ctx, request));
    return age::X25519Identity::generate();
  }

 private:
  std::unique_ptr<Prompter> prompter_;
};

TEST(WrapForShutdown, PassesTheRequestAndResultThroughAndReleasesItsToken) {
  auto [shutdown, stop] = Context::withCancel(Context::background());
  auto inner = std::make_shared<Recorder>();
  auto wrapped = wrapForShutdown(inner, shutdown);
  PromptRequest request{"/a", "edit", 9, "custom"};
  auto id = wrapped->unlockIdentity(Context::background(), request);
  ASSERT_TRUE(id);
  // The recipient is derived from the identity, so equal recipients show that the same key came
  // through.
  EXPECT_EQ(id->recipient(), inner->answer.recipient());
  EXPECT_EQ(inner->lastRequest.description, "custom");
  EXPECT_EQ(inner->lastRequest.pid, 9u);
  ASSERT_TRUE(inner->seen);
  EXPECT_FALSE(inner->doneDuringCall);
  EXPECT_TRUE(inner->seen->done());  // released once the call returned
}

TEST(WrapForShutdown, AfterTheCallShutdownLeavesTheRequestTokenAlone) {
  auto [shutdown, stop] = Context::withCancel(Context::background());
  auto [request, cancelRequest] = Context::withCancel(Context::background());
  auto wrapped = wrapForShutdown(std::make_shared<Recorder>(), shutdown);
  ASSERT_TRUE(wrapped->unlockIdentity(request, {}));
  // The call is over by now. Whatever linked the shutdown to this request must be gone, or at
  // least must not reach back to the caller's token.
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
  // The source takes ownership of the dialog, and the wrapper shares ownership of the source, so
  // both outlive the call running on the other thread.
  auto wrapped = wrapForShutdown(std::make_shared<PromptingSource>(std::move(*dialog)), shutdown);

  auto [request, cancelRequest] = Context::withCancel(Context::background());
  // The init capture gives the lambda its own copy of the request token. The remaining names are
  // captured by reference, which holds because pending.get() is reached before they go out of
  // scope on the passing path.
  auto pending = std::async(std::launch::async,
                            [&, request = request] { return wrapped->unlockIdentity(request, {}); });
  // Waits until the dialog process has written its PID, so that stop() hits a prompt in progress
  // and not one still starting.
  ASSERT_TRUE(testing::waitForLine(pidFile));
  pid_t pid = testing::readPid(pidFile);
  stop();
  auto r = pending.get();
  ASSERT_FALSE(r);
  // A shutdown is reported as a cancelled authorization, although the token itself ends with
  // ErrCanceled.
  EXPECT_EQ(r.error(), ErrAuthorizationCancelled);
  EXPECT_TRUE(testing::processGone(pid));
  EXPECT_FALSE(request.done());
}
#endif

}  // namespace
}  // namespace cofrix::prompt
