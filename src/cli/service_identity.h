// Where the service takes the vault's identity from: the Touch ID helper
// when the settings enable Touch ID, else the passphrase in the background
// dialog.
#pragma once

#include <memory>

#include "base/error.h"
#include "cli/settings.h"
#include "prompt/prompter.h"

namespace cofrix::cli {

Result<std::shared_ptr<prompt::IdentitySource>> newServiceIdentitySource(const Settings& settings);

}  // namespace cofrix::cli
