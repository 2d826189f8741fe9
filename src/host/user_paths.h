// Facts of this user and this program that every layer may need: the home
// directory, where the settings and their neighbours live by default, and
// the running executable.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace cofrix::host {

// $HOME, or an error when it is unset.
Result<std::string> homeDirectory();
// ~/.config/cofrix/config.json
Result<std::string> defaultSettingsPath();
// `name` beside the default settings file.
Result<std::string> defaultConfigEntry(std::string_view name);
// Where the keep-alive supervisor keeps its lock and process ID.
Result<std::string> supervisorLockPath();
// The running program, absolute, links resolved.
Result<std::string> currentExecutable();
Result<std::string> resolveExecutablePath(std::string_view path);

}  // namespace cofrix::host
