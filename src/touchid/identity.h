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

}  // namespace cofrix::touchid
