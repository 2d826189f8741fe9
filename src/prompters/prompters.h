// The passphrase prompters, their selection, and the wrappers that end a
// prompt when the service shuts down.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/rwlock.h"
#include "prompt/prompter.h"

namespace cofrix::prompt {

// Reads the passphrase from /dev/tty with echo off.
class TTYPrompter final : public Prompter {
 public:
  Result<SecretBytes> prompt(const Context& ctx, const PromptRequest& request) override;

 private:
  RWLock mu_;
};

// The background dialog. On Linux an askpass program: $COFRIX_ASKPASS, else
// zenity in a graphical session. Fails to build when neither is available.
Result<std::unique_ptr<Prompter>> newNativePrompter();

// Speaks Assuan to a pinentry program.
class PinentryPrompter final : public Prompter {
 public:
  explicit PinentryPrompter(std::string binary) : binary_(std::move(binary)) {}
  Result<SecretBytes> prompt(const Context& ctx, const PromptRequest& request) override;
  const std::string& binary() const { return binary_; }

 private:
  std::string binary_;
  RWLock mu_;
};

std::string assuanEscape(std::string_view text);

// "tty", "native", "pinentry" or "auto"; see the backend table.
Result<std::unique_ptr<Prompter>> newPrompter(std::string_view backend,
                                              std::string_view pinentryPath);
std::string findPinentry(std::string_view path);

// A token that ends with the request's token or with the shutdown token, and
// the step that releases it (unregistering from the shutdown token first).
std::pair<Context, std::function<void()>> combinePromptContexts(const Context& request,
                                                                const Context& shutdown);

// Wraps the service's identity source so that every prompt ends at shutdown.
std::shared_ptr<IdentitySource> wrapForShutdown(std::shared_ptr<IdentitySource> source,
                                                Context shutdown);

}  // namespace cofrix::prompt
