#include "prompters/prompters.h"

namespace cofrix::prompt {
namespace {

// Holds no lock of its own: the wrapped source serialises its prompts.
class CancellationIdentitySource final : public IdentitySource {
 public:
  CancellationIdentitySource(std::shared_ptr<IdentitySource> source, Context shutdown)
      : source_(std::move(source)), shutdown_(std::move(shutdown)) {}

  Grant grant() const override { return source_->grant(); }

  Result<age::X25519Identity> unlockIdentity(const Context& ctx,
                                             const PromptRequest& request) override {
    auto [combined, release] = combinePromptContexts(ctx, shutdown_);
    auto result = source_->unlockIdentity(combined, request);
    release();
    // A prompt that the service's shutdown ended is an authorization the
    // user never gave: the waiting open fails as refused, not as broken.
    if (!result && shutdown_.done()) return fail(ErrAuthorizationCancelled);
    return result;
  }

 private:
  std::shared_ptr<IdentitySource> source_;
  Context shutdown_;
};

}  // namespace

std::pair<Context, std::function<void()>> combinePromptContexts(const Context& request,
                                                                const Context& shutdown) {
  auto [combined, cancelCombined] = Context::withCancel(request);
  CancelFunc cancel = cancelCombined;
  auto link = std::make_shared<CancelRegistration>(shutdown.onCancel([cancel] { cancel(); }));
  // Unregister first, so the long-lived shutdown token keeps nothing of this prompt.
  return {combined, [link, cancel] {
            link->release();
            cancel();
          }};
}

std::shared_ptr<IdentitySource> wrapForShutdown(std::shared_ptr<IdentitySource> source,
                                                Context shutdown) {
  return std::make_shared<CancellationIdentitySource>(std::move(source), std::move(shutdown));
}

}  // namespace cofrix::prompt
