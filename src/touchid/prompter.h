// The in-process Touch ID prompter: the identity comes out of the biometric
// store in this process, after the system prompt. `cofrix touchid verify`
// uses it; the service asks through a helper process instead.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/duration.h"
#include "prompt/prompter.h"

namespace cofrix::touchid {

inline constexpr Duration kTouchIDTimeout = std::chrono::seconds(45);

class TouchIDPrompter final : public prompt::IdentitySource {
 public:
  using CopyIdentity = std::function<Result<SecretBytes>(const std::string& volumeId,
                                                         const std::string& reason)>;
  TouchIDPrompter(std::string volumeId, std::string recipient, CopyIdentity copy,
                  Duration timeout = kTouchIDTimeout);
  // Waits for a copy still in progress (after a time-out or a cancel).
  ~TouchIDPrompter() override;

  // One authorization at a time: another one while the system prompt is
  // still up fails with ErrTouchIDBusy, also after a time-out, since that
  // prompt cannot be withdrawn.
  prompt::Grant grant() const override { return prompt::Grant::kTouchID; }
  Result<age::X25519Identity> unlockIdentity(const Context& ctx,
                                             const prompt::PromptRequest& request) override;

 private:
  struct Shared;
  std::string volumeId_, recipient_;
  CopyIdentity copy_;
  Duration timeout_;
  std::shared_ptr<Shared> shared_;
};

// The prompter for a vault, with the biometric store behind it.
Result<std::unique_ptr<TouchIDPrompter>> newTouchIDPrompter(const std::string& vault);
// One real Touch ID prompt; succeeds when it releases this vault's identity.
Result<void> verifyTouchID(const Context& ctx, const std::string& vault);

}  // namespace cofrix::touchid
