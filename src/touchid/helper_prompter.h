// The service's Touch ID prompter: each authorization runs this program's
// hidden `__touchid-helper` in a process of its own, which checks that its
// parent is this program and made its channel, shows the system prompt on
// its main thread and hands the identity back over that channel. The
// service never calls the biometric store itself.
#pragma once

#include <mutex>
#include <string>

#include "base/duration.h"
#include "prompt/prompter.h"

namespace cofrix::touchid {

// At most this much output is taken from a helper.
inline constexpr size_t kMaxHelperOutput = 1024;
inline constexpr char kHelperCommand[] = "__touchid-helper";

class TouchIDHelperPrompter final : public prompt::IdentitySource {
 public:
  // `timeout` of zero or less means 45 seconds; `recipient` is the vault's.
  TouchIDHelperPrompter(std::string executable, std::string vault, std::string recipient,
                        Duration timeout);

  // One helper at a time; a request waits for the one before it.
  prompt::Grant grant() const override { return prompt::Grant::kTouchID; }
  Result<age::X25519Identity> unlockIdentity(const Context& ctx,
                                             const prompt::PromptRequest& request) override;

 private:
  std::string executable_, vault_, recipient_;
  Duration timeout_;
  std::mutex mu_;
};

// The prompter for the running executable (links resolved).
Result<std::unique_ptr<TouchIDHelperPrompter>> newTouchIDServicePrompter(const std::string& vault);

}  // namespace cofrix::touchid
