// The systemd backend: a user unit, driven with systemctl --user.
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

// `environment` is handed to serve: the user manager does not inherit it.
Result<std::string> systemdUnitDefinition(
    std::string_view executable, std::string_view settingsPath, std::string_view logPath,
    const std::vector<std::pair<std::string, std::string>>& environment = {});
std::unique_ptr<ServiceManager> makeSystemdService(CommandRunner& runner, std::string home);

}  // namespace cofrix::service
