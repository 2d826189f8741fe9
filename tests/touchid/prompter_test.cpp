// The in-process Touch ID prompter with the store's copy scripted: what it
// hands out, and its time-out, cancellation and one-at-a-time rules.
#include "touchid/prompter.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "age/x25519.h"
#include "support/wait.h"
#include "touchid/identity.h"
#include "touchid/store.h"

namespace cofrix::touchid {
namespace {

using namespace std::chrono_literals;

// A copy that answers only when the test lets it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu. It stays true after release(), so a copy that starts later returns at once.
  bool open = false;
  std::string reason;
  void release() {
    // Setting the flag under the lock keeps a waiter from missing the wake-up between testing the
    // flag and going to sleep.
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

class TouchIDPrompterTest : public ::testing::Test {
 protected:
  age::X25519Identity own = *age::X25519Identity::generate();
  age::X25519Identity other = *age::X25519Identity::generate();
  prompt::PromptRequest request{"/notes", "read", 7, ""};

  // The callback keeps a pointer to the fixture, so the prompter must not outlive the test. The
  // answer is held by value and can be given more than once.
  TouchIDPrompter answering(Result<SecretBytes> answer, Duration timeout = kTouchIDTimeout) {
    return TouchIDPrompter(
        "v1", own.recipient().toString(),
        [this, answer](const std::string& id, const std::string& reason) -> Result<SecretBytes> {
          EXPECT_EQ(id, "v1");
          lastReason = reason;
          return answer;
        },
        timeout);
  }
  // Set when the copy is called, so an empty string after a request means that the prompter never
  // got as far as asking.
  std::string lastReason;
};

// Puts the same text on both sides: with " \n" the identity has a blank and a newline before it
// and again after it.
SecretBytes textOf(const age::X25519Identity& id, std::string_view around = "") {
  SecretBytes t = id.toString();
  SecretBytes out(around.begin(), around.end());
  out.insert(out.end(), t.begin(), t.end());
  out.insert(out.end(), around.begin(), around.end());
  return out;
}

TEST_F(TouchIDPrompterTest, HandsOutOnlyTheVaultsIdentity) {
  auto got = answering(textOf(own, " \n")).unlockIdentity(Context::background(), request);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->recipient().toString(), own.recipient().toString());
  EXPECT_EQ(lastReason, prompt::describePrompt(request));

  // A valid identity of another vault and the single letter x end in the same error, so the caller
  // is not told which it was.
  EXPECT_EQ(answering(textOf(other)).unlockIdentity(Context::background(), request).error().message(),
            kIdentityMismatch);
  EXPECT_EQ(answering(SecretBytes{'x'}).unlockIdentity(Context::background(), request).error().message(),
            kIdentityMismatch);
  auto cancelled = answering(fail(prompt::ErrAuthorizationCancelled))
                       .unlockIdentity(Context::background(), request);
  EXPECT_TRUE(cancelled.error().is(prompt::ErrAuthorizationCancelled));
}

TEST_F(TouchIDPrompterTest, AnUnansweredPromptTimesOutAndKeepsThePrompterBusy) {
  // Shared, because the copy is still waiting on the gate after unlockIdentity has given up on it;
  // the callback's own reference keeps the gate alive.
  auto gate = std::make_shared<Gate>();
  SecretBytes text = textOf(own);
  TouchIDPrompter p(
      "v1", own.recipient().toString(),
      [gate, text](const std::string&, const std::string&) -> Result<SecretBytes> {
        std::unique_lock lock(gate->mu);
        gate->cv.wait(lock, [&] { return gate->open; });
        return text;
      },
      50ms);
  // The gate is closed, so the 50 ms run out whatever the speed of the machine.
  EXPECT_TRUE(p.unlockIdentity(Context::background(), request).error().is(ErrTouchIDTimedOut));
  // The system prompt is still up.
  EXPECT_TRUE(p.unlockIdentity(Context::background(), request).error().is(ErrTouchIDBusy));
  gate->release();
  // Once the user has answered it, the prompter takes requests again.
  EXPECT_TRUE(testing::eventually([&] {
    auto again = p.unlockIdentity(Context::background(), request);
    return again.has_value();
  }));
}

TEST_F(TouchIDPrompterTest, CancellationEndsTheWait) {
  auto gate = std::make_shared<Gate>();
  auto [ctx, cancel] = Context::withCancel(Context::background());
  // The token ends while the system prompt is up.
  TouchIDPrompter p(
      "v1", own.recipient().toString(),
      [gate, cancel](const std::string&, const std::string&) -> Result<SecretBytes> {
        // Cancelling from inside the copy makes sure that the prompt is up at that moment, without
        // any sleeping. The copy then blocks, so only the cancelled context can end the request.
        cancel();
        std::unique_lock lock(gate->mu);
        gate->cv.wait(lock, [&] { return gate->open; });
        return fail(prompt::ErrAuthorizationCancelled);
      });
  EXPECT_EQ(p.unlockIdentity(ctx, request).error().message(), "context canceled");
  // Lets the copy that is still waiting finish; its own "authorization cancelled" comes too late
  // to change the result.
  gate->release();

  auto [done, cancelDone] = Context::withCancel(Context::background());
  // Here the context has ended before the request is made, so the prompter must return without
  // calling the copy, although a good answer is ready.
  cancelDone();
  TouchIDPrompter idle = answering(textOf(own));
  EXPECT_EQ(idle.unlockIdentity(done, request).error().message(), "context canceled");
  EXPECT_EQ(lastReason, "");  // nothing was asked
}

}  // namespace
}  // namespace cofrix::touchid
