/*
 * Asks for the passphrase by running an external dialog program and reading its output. One prompt
 * runs at a time; the outcome is sorted into a cancelled request, a user's refusal, a broken
 * dialog or a passphrase.
 */
#include "prompters/dialog.h"

#include <algorithm>
#include <cctype>

#include "base/subprocess.h"

namespace cofrix::prompt {
namespace {

// AppleScript's cancel is error -128; other dialogs say "canceled".
bool reportsCancel(std::string error) {
  // Lower-casing goes through unsigned char because tolower is undefined for negative values.
  std::transform(error.begin(), error.end(), error.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return error.find("-128") != std::string::npos || error.find("canceled") != std::string::npos;
}

}  // namespace

Result<SecretBytes> DialogPrompter::prompt(const Context& ctx, const PromptRequest& request) {
  // Another prompt may be showing: waiting for it ends with this request.
  TRY(mu_.lock(ctx));
  // The lock is already held; the guard only takes over releasing it.
  std::lock_guard lock(mu_, std::adopt_lock);
  std::string text = describePrompt(request);
  SubprocessOptions options;
  options.argv = program_.command;
  options.argv.push_back(program_.textArgument ? program_.textArgument(text) : text);
  options.input = SubprocessOptions::Input::Empty;
  options.output = SubprocessOptions::Output::CollectSecret;
  options.error = SubprocessOptions::Output::Collect;
  // Copied now, since options is moved into the subprocess below.
  const std::string program = options.argv.front();

  std::optional<Error> failure;
  ExitStatus status;
  if (auto started = Subprocess::start(ctx, std::move(options)); !started) {
    failure = started.error();
  } else if (auto waited = started->wait(); !waited) {
    failure = waited.error();
  } else {
    status = std::move(*waited);
    if (!status.success()) failure = exitError(program, status);
  }
  if (failure) {
    // Comes first, so a request that ended is not reported as a dialog failure or a refusal.
    if (auto err = ctx.err()) return fail(*err);
    if (status.code > 0 &&
        ((program_.exitOneCancels && status.code == 1) || reportsCancel(status.error)))
      return fail(ErrAuthorizationCancelled);
    return failWrap("show passphrase dialog", *failure);
  }

  SecretBytes& passphrase = status.secretOutput;
  while (!passphrase.empty() && (passphrase.back() == '\n' || passphrase.back() == '\r')) {
    // pop_back leaves the byte in memory, so it is zeroed first. "abc\r\n" ends as "abc".
    passphrase.back() = 0;
    passphrase.pop_back();
  }
  if (passphrase.empty()) return fail(ErrAuthorizationCancelled);
  // passphrase is a reference, so without the move the secret would be copied.
  return std::move(passphrase);
}

}  // namespace cofrix::prompt
