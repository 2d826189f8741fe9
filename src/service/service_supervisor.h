// The backend for Linux without a user manager: an XDG autostart entry
// and the program's own keep-alive supervisor of serve.
#pragma once

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "service/service.h"

namespace cofrix::service {

// How long the supervisor gives serve to stop before killing it.
inline constexpr std::chrono::seconds kServeStopLimit{30};
// How long a command waits for the supervisor to stop: past the kill of a
// serve that would not stop, so a loaded machine is not reported as a hang.
inline constexpr std::chrono::seconds kSupervisorStopLimit =
    kServeStopLimit + std::chrono::seconds(15);

Result<std::string> autostartDefinition(std::string_view executable,
                                        std::string_view settingsPath);
// `lockPath` holds the running supervisor's lock and process ID.
std::unique_ptr<ServiceManager> makeSupervisorService(std::string home, std::string lockPath);
// Runs `serve --config settingsPath` (an absolute path), starting it again
// whenever it ends, until SIGTERM or SIGINT.
Result<void> runSupervisor(const std::string& settingsPath, std::ostream& err);

}  // namespace cofrix::service
