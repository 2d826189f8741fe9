/*
 * Makes a prompt end when either its own request or the whole service is cancelled.
 * wrapForShutdown picks a wrapper that offers the same interfaces as the prompter it is given;
 * each call then joins the two contexts, runs the wrapped prompter, releases the join and
 * translates the error. Only failures are translated: an answer that arrives during shutdown is
 * still returned.
 */
#include "prompt/prompters.h"

namespace cofrix::prompt {
namespace {

// Holds no lock of its own: the wrapped prompter serialises its prompts.
class CancellationPrompter : public Prompter {
 public:
  CancellationPrompter(std::shared_ptr<Prompter> prompter, Context shutdown)
      : prompter_(std::move(prompter)), shutdown_(std::move(shutdown)) {}

  Result<SecretBytes> prompt(const Context& ctx, const PromptRequest& request) override {
    auto [combined, release] = combinePromptContexts(ctx, shutdown_);
    auto result = prompter_->prompt(combined, request);
    // Runs before the result is examined, so success and failure both detach from the shutdown
    // context.
    release();
    if (!result) return fail(stoppedOr(result.error()));
    return result;
  }

 protected:
  // A prompt that the service's shutdown ended is an authorization the
  // user never gave: the waiting open fails as refused, not as broken.
  Error stoppedOr(const Error& e) const {
    // Asks shutdown_ and not the combined context, which release() has already cancelled by now. A
    // request cancelled on its own keeps its own error.
    return shutdown_.done() ? ErrAuthorizationCancelled : e;
  }

  std::shared_ptr<Prompter> prompter_;
  Context shutdown_;
};

// Callers discover IdentityPrompter by a cast, so a plain wrapper would hide that ability. Both
// interfaces reach the same underlying object.
class CancellationIdentityPrompter final : public CancellationPrompter, public IdentityPrompter {
 public:
  CancellationIdentityPrompter(std::shared_ptr<Prompter> prompter, Context shutdown,
                               std::shared_ptr<IdentityPrompter> identityPrompter)
      : CancellationPrompter(std::move(prompter), std::move(shutdown)),
        identityPrompter_(std::move(identityPrompter)) {}

  Result<age::X25519Identity> promptIdentity(const Context& ctx,
                                             const PromptRequest& request) override {
    auto [combined, release] = combinePromptContexts(ctx, shutdown_);
    auto result = identityPrompter_->promptIdentity(combined, request);
    release();
    if (!result) return fail(stoppedOr(result.error()));
    return result;
  }

 private:
  std::shared_ptr<IdentityPrompter> identityPrompter_;
};

}  // namespace

// The combined context descends from the request, and a callback on shutdown cancels it too. The
// caller must run the returned function once the prompt is over.
std::pair<Context, std::function<void()>> combinePromptContexts(const Context& request,
                                                                const Context& shutdown) {
  auto [combined, cancelCombined] = Context::withCancel(request);
  CancelFunc cancel = cancelCombined;
  // Shared, because std::function must be copyable and every copy has to release the same
  // registration.
  auto link = std::make_shared<CancelRegistration>(shutdown.onCancel([cancel] { cancel(); }));
  // Unregister first, so the long-lived shutdown token keeps nothing of this prompt.
  return {combined, [link, cancel] {
            link->release();
            cancel();
          }};
}

std::shared_ptr<Prompter> wrapForShutdown(std::shared_ptr<Prompter> prompter, Context shutdown) {
  if (auto* identity = dynamic_cast<IdentityPrompter*>(prompter.get())) {
    // The aliasing constructor points at the IdentityPrompter part while sharing ownership of the
    // whole prompter. It must come before prompter is moved from below.
    std::shared_ptr<IdentityPrompter> alias(prompter, identity);
    return std::make_shared<CancellationIdentityPrompter>(std::move(prompter), std::move(shutdown),
                                                          std::move(alias));
  }
  return std::make_shared<CancellationPrompter>(std::move(prompter), std::move(shutdown));
}

}  // namespace cofrix::prompt
