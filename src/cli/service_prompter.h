// The prompter the service asks with: the Touch ID helper when the settings
// enable Touch ID, else the background dialog.
#pragma once

#include <memory>

#include "base/error.h"
#include "cli/settings.h"
#include "prompt/prompter.h"

namespace cofrix::cli {

Result<std::shared_ptr<prompt::Prompter>> newServicePrompter(const Settings& settings);

}  // namespace cofrix::cli
