// The launchd backend (macOS): the agent's property list and launchctl.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "service/service.h"

namespace cofrix::service {

// The domain of the calling user, such as "gui/501", without the agent's label.
std::string launchAgentDomain();
// Appends to `buffer`, escaping both key and value; callers pass raw text.
void writePlistString(std::string& buffer, std::string_view key, std::string_view value);
Result<std::string> launchAgentDefinition(std::string_view executable,
                                          std::string_view settingsPath,
                                          std::string_view logPath);
// The caller owns the result, and `runner` must outlive it.
std::unique_ptr<ServiceManager> makeLaunchdService(CommandRunner& runner, std::string home);

}  // namespace cofrix::service
