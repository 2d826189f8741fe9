// Keeping a vault's identity behind Touch ID.
#pragma once

#include <optional>
#include <string>

#include "age/x25519.h"
#include "base/context.h"
#include "prompt/prompter.h"
#include "vault/config.h"

namespace cofrix::touchid {

// Stores the identity under the vault's volume ID once it is known to be the vault's own.
Result<void> storeTouchIDIdentity(int64_t version, const std::string& volumeId,
                                  const std::string& recipient, const age::X25519Identity& identity);

struct InitOutcome {
  bool touchIDEnabled = false;
  // Why Touch ID was not enabled; the vault was created all the same.
  std::optional<Error> warning;
};

// Creates the vault and, where Touch ID can be used, keeps its identity behind it.
Result<InitOutcome> initVolumePreferTouchID(const Context& ctx, const std::string& vault,
                                           prompt::Prompter& prompter);

inline constexpr char kIdentityMismatch[] = "Touch ID identity does not match the cofrix volume";
// The identity in a secret the store released; it must be the vault's own
// (the one behind `recipient`), or kIdentityMismatch.
Result<age::X25519Identity> vaultIdentityFromSecret(const SecretBytes& secret,
                                                    const std::string& recipient);

// Keeps the vault's identity behind Touch ID, after its passphrase has been
// entered; replaces what was stored before.
Result<void> enableTouchID(const Context& ctx, const std::string& vault,
                           prompt::Prompter& prompter);
// Nothing stored counts as removed.
Result<void> disableTouchID(const std::string& vault);
// Whether an identity is stored for the vault; asks nothing.
Result<bool> touchIDConfigured(const std::string& vault);
// Shows the Touch ID prompt with `reason` and hands out the vault's identity.
Result<age::X25519Identity> touchIDIdentity(const std::string& vault, const std::string& reason);

// The Touch ID helper's checks before it shows anything.
Result<void> prepareTouchIDUI();
Result<void> validateTouchIDHelperParent(int32_t parentPid);

}  // namespace cofrix::touchid
