/*
 * Unlocks a vault by running the program again as a short-lived child and taking the identity it
 * writes to a private socket. A request takes the lock, starts the deadline, makes the channel,
 * starts the child, waits for its exit and only then reads the answer. The identity is handed out
 * only when its recipient equals the one given at construction.
 */
#include "touchid/helper_prompter.h"

#include "base/subprocess.h"
#include "base/text.h"
#include "host/user_paths.h"
#include "touchid/helper_channel.h"
#include "touchid/identity.h"
#include "vault/config.h"
#include "touchid/prompter.h"
#include "touchid/store.h"

namespace cofrix::touchid {
namespace {

constexpr char kInvalidIdentity[] = "Touch ID helper returned an invalid identity";

// The helper's own words, when it wrote more than whitespace to stderr, follow the run failure;
// otherwise the run failure stands alone.
Error helperFailure(const Error& runFailure, const std::string& stderrText) {
  std::string_view text = trimSpace(stderrText);
  if (text.empty()) return Error::wrap("Touch ID helper", runFailure);
  return Error::wrapAround("Touch ID helper: ", runFailure, ": " + std::string(text));
}

}  // namespace

TouchIDHelperPrompter::TouchIDHelperPrompter(std::string executable, std::string vault,
                                             std::string recipient, Duration timeout)
    : executable_(std::move(executable)), vault_(std::move(vault)),
      recipient_(std::move(recipient)),
      timeout_(timeout > Duration::zero() ? timeout : kTouchIDTimeout) {}

Result<age::X25519Identity> TouchIDHelperPrompter::unlockIdentity(
    const Context& ctx, const prompt::PromptRequest& request) {
  std::lock_guard serial(mu_);
  // The deadline starts once the lock is held, so time spent waiting behind another request does
  // not count against it.
  auto [limited, release] = Context::withTimeout(ctx, timeout_);
  CancelOnExit releaseOnExit(release);

  // The identity comes back through a channel made for this helper alone.
  HelperChannel channel = TRY(HelperChannel::create());
  SubprocessOptions options;
  options.argv = {executable_, kHelperCommand, "--vault", vault_, "--reason",
                  prompt::describePrompt(request)};
  options.output = SubprocessOptions::Output::Discard;
  options.channel = channel.helper.get();
  // The caller's context is asked first because cancelling it also ends the limited one; in the
  // other order a cancel would be reported as a time-out.
  auto failed = [&](const Error& runFailure, const std::string& stderrText) -> Error {
    if (auto e = ctx.err()) return *e;
    if (limited.done()) return ErrTouchIDTimedOut;
    return helperFailure(runFailure, stderrText);
  };
  auto child = Subprocess::start(limited, std::move(options));
  // Only the helper holds its end now, so the read below ends when it does.
  channel.helper.reset();
  if (!child) return fail(failed(child.error(), ""));
  auto status = child->wait();
  if (!status) return fail(failed(status.error(), ""));
  if (status->cancelled || !status->success())
    return fail(failed(exitError(executable_, *status), status->error));
  // Nothing reads while the helper runs, so its whole answer has to fit in the socket's buffer. A
  // much larger limit could leave the helper blocked in its write and this side waiting for its
  // exit.
  auto out = readHelperAnswer(channel.service.get(), kMaxHelperOutput);
  // A failed read, an oversized answer and an empty one all give the same message, as does text
  // that does not parse.
  if (!out || out->empty()) return fail(kInvalidIdentity);
  auto identity = age::X25519Identity::parse(trimSpace(asText(*out)));
  if (!identity) return fail(kInvalidIdentity);
  if (identity->recipient().toString() != recipient_) return fail(kIdentityMismatch);
  return std::move(*identity);
}

// The recipient is read from the vault once, here; the prompter keeps comparing against that value
// for as long as it lives.
Result<std::unique_ptr<TouchIDHelperPrompter>> newTouchIDServicePrompter(const std::string& vault) {
  std::string executable = TRY(host::currentExecutable());
  vault::PublicConfig config = TRY(vault::loadPublicConfig(vault));
  return std::make_unique<TouchIDHelperPrompter>(std::move(executable), vault, config.recipient,
                                                 kTouchIDTimeout);
}

}  // namespace cofrix::touchid
