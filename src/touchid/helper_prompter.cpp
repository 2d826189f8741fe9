#include "touchid/helper_prompter.h"

#include "base/subprocess.h"
#include "base/text.h"
#include "host/user_paths.h"
#include "touchid/prompter.h"
#include "touchid/store.h"

namespace cofrix::touchid {
namespace {

constexpr char kInvalidIdentity[] = "Touch ID helper returned an invalid identity";

Error helperFailure(const Error& runFailure, const std::string& stderrText) {
  std::string_view text = trimSpace(stderrText);
  if (text.empty()) return Error::wrap("Touch ID helper", runFailure);
  return Error::wrapAround("Touch ID helper: ", runFailure, ": " + std::string(text));
}

}  // namespace

TouchIDHelperPrompter::TouchIDHelperPrompter(std::string executable, std::string vault,
                                             Duration timeout)
    : executable_(std::move(executable)), vault_(std::move(vault)),
      timeout_(timeout > Duration::zero() ? timeout : kTouchIDTimeout) {}

Result<SecretBytes> TouchIDHelperPrompter::prompt(const Context&, const prompt::PromptRequest&) {
  return fail(kNotAPassphrase);
}

Result<age::X25519Identity> TouchIDHelperPrompter::promptIdentity(
    const Context& ctx, const prompt::PromptRequest& request) {
  std::lock_guard serial(mu_);
  auto [limited, release] = Context::withTimeout(ctx, timeout_);
  CancelOnExit releaseOnExit(release);

  SubprocessOptions options;
  options.argv = {executable_, kHelperCommand, "--vault", vault_, "--reason",
                  prompt::describePrompt(request)};
  options.output = SubprocessOptions::Output::CollectSecret;
  options.maxCollected = kMaxHelperOutput + 1;
  auto failed = [&](const Error& runFailure, const std::string& stderrText) -> Error {
    if (auto e = ctx.err()) return *e;
    if (limited.done()) return ErrTouchIDTimedOut;
    return helperFailure(runFailure, stderrText);
  };
  auto child = Subprocess::start(limited, std::move(options));
  if (!child) return fail(failed(child.error(), ""));
  auto status = child->wait();
  if (!status) return fail(failed(status.error(), ""));
  if (status->cancelled || !status->success())
    return fail(failed(exitError(executable_, *status), status->error));
  const SecretBytes& out = status->secretOutput;
  if (out.empty() || out.size() > kMaxHelperOutput) return fail(kInvalidIdentity);
  auto identity = age::X25519Identity::parse(
      trimSpace(std::string_view(reinterpret_cast<const char*>(out.data()), out.size())));
  if (!identity) return fail(kInvalidIdentity);
  return std::move(*identity);
}

Result<std::unique_ptr<TouchIDHelperPrompter>> newTouchIDServicePrompter(const std::string& vault) {
  std::string executable = TRY(host::currentExecutable());
  return std::make_unique<TouchIDHelperPrompter>(std::move(executable), vault, kTouchIDTimeout);
}

}  // namespace cofrix::touchid
