#include "touchid/prompter.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "touchid/identity.h"
#include "touchid/store.h"
#include "vault/config.h"

namespace cofrix::touchid {

// Shared with the background copy, which may outlive the call that started
// it; the prompter joins it.
struct TouchIDPrompter::Shared {
  std::mutex mu;
  std::condition_variable changed;
  bool active = false;
  std::thread copier;  // the last copy's thread, joined before the next starts
  // The current copy's result, and whether its caller still waits for it.
  std::optional<Result<SecretBytes>> result;
  bool waiting = false;
};

TouchIDPrompter::TouchIDPrompter(std::string volumeId, std::string recipient, CopyIdentity copy,
                                 Duration timeout)
    : volumeId_(std::move(volumeId)), recipient_(std::move(recipient)), copy_(std::move(copy)),
      timeout_(timeout), shared_(std::make_shared<Shared>()) {}

TouchIDPrompter::~TouchIDPrompter() {
  std::thread copier;
  {
    std::lock_guard lock(shared_->mu);
    copier = std::move(shared_->copier);
  }
  // A system prompt still up ends by its own time-out.
  if (copier.joinable()) copier.join();
}

Result<age::X25519Identity> TouchIDPrompter::unlockIdentity(const Context& ctx,
                                                            const prompt::PromptRequest& request) {
  std::shared_ptr<Shared> s = shared_;
  {
    std::lock_guard lock(s->mu);
    if (s->active) return fail(ErrTouchIDBusy);
    if (auto e = ctx.err()) return fail(*e);
    s->active = true;
    s->waiting = true;
    s->result.reset();
    // Not active, so past its last use of `s->mu`.
    if (s->copier.joinable()) s->copier.join();
    s->copier = std::thread([s, copy = copy_, id = volumeId_,
                             reason = prompt::describePrompt(request)] {
      Result<SecretBytes> got = copy(id, reason);
      std::lock_guard finished(s->mu);
      s->active = false;
      // Nobody waits any more: the secret goes (wiped) with `got`.
      if (s->waiting) s->result.emplace(std::move(got));
      s->changed.notify_all();
    });
  }

  auto wake = ctx.onCancel([s] {
    std::lock_guard lock(s->mu);
    s->changed.notify_all();
  });
  std::unique_lock lock(s->mu);
  bool arrived = s->changed.wait_for(lock, timeout_, [&] { return s->result || ctx.done(); });
  s->waiting = false;
  if (!s->result) {
    if (arrived) return fail(*ctx.err());
    return fail(ErrTouchIDTimedOut);
  }
  Result<SecretBytes> got = std::move(*s->result);
  s->result.reset();
  lock.unlock();
  if (!got) return fail(got.error());
  return vaultIdentityFromSecret(*got, recipient_);
}

Result<std::unique_ptr<TouchIDPrompter>> newTouchIDPrompter(const std::string& vault) {
  vault::PublicConfig config = TRY(vault::loadPublicConfig(vault));
  return std::make_unique<TouchIDPrompter>(config.volumeId, config.recipient, touchIDCopy);
}

Result<void> verifyTouchID(const Context& ctx, const std::string& vault) {
  auto prompter = TRY(newTouchIDPrompter(vault));
  const prompt::PromptRequest request{vault, "verify Touch ID", 0, "Verify Touch ID for cofrix"};
  TRY(prompter->unlockIdentity(ctx, request));
  return {};
}

}  // namespace cofrix::touchid
