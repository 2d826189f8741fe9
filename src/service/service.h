// The per-user service that runs `cofrix serve` in the background: one
// interface, three backends (launchd, a systemd user unit, and the program's
// own keep-alive supervisor started from an XDG autostart entry).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/user_paths.h"
#include "base/error.h"

namespace cofrix::service {

inline constexpr std::string_view kAgentLabel = "com.mivrak.cofrix";
// The hidden command word of the keep-alive supervisor.
inline constexpr std::string_view kSuperviseCommand = "__supervise";

// Runs service-manager programs; tests replace it to see the exact commands.
class CommandRunner {
 public:
  struct Outcome {
    int code = -1;       // exit code, -1 when ended by a signal
    int signal = 0;
    std::string output;  // standard output then standard error
  };
  virtual ~CommandRunner() = default;
  // Fails only when the program cannot be run at all.
  virtual Result<Outcome> run(const std::vector<std::string>& argv) = 0;
};
// The runner that starts real processes.
CommandRunner& systemCommandRunner();

// "<program> [a b c]: exit status N: <output>": a failed manager command as
// the user sees it; success when the outcome is a zero exit.
Result<void> checkOutcome(std::string_view program, const std::vector<std::string>& args,
                          const CommandRunner::Outcome& outcome);

struct ServiceState {
  bool installed = false;   // the definition file exists
  bool loaded = false;      // the service manager runs it
  bool restarting = false;  // it failed and waits to be started again
};

// How the service is, in a word or a few, for status and doctor.
std::string describeServiceState(const ServiceState& state);
// The last line of the service log, to say why it keeps failing; empty when
// there is none.
std::string lastServiceLogLine(std::string_view settingsPath);
// The log's length now, and the last line the service itself (not its
// supervisor) wrote past such a length: why a service just started stopped.
uint64_t serviceLogLength(std::string_view settingsPath);
std::string serviceOwnLogLineSince(std::string_view settingsPath, uint64_t length);

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual Result<std::string> definitionPath() const = 0;
  virtual Result<ServiceState> queryService() = 0;
  // Writes the definition and (re)starts the service from it.
  virtual Result<void> installAndStartService(const std::string& executable,
                                              const std::string& settingsPath) = 0;
  // Stops it until the next login; the definition stays.
  virtual Result<void> stopService() = 0;
  virtual Result<void> stopAndRemoveService() = 0;
};

// The backend for this machine: launchd on macOS; on Linux the one whose
// definition is installed (waiting a moment for a systemd user manager that
// is still starting), else a systemd user unit when the user's service
// manager answers, otherwise the supervisor.
Result<std::unique_ptr<ServiceManager>> chooseServiceManager(CommandRunner& runner);

// cofrix.log in the settings file's directory.
std::string serviceLogHint(std::string_view settingsPath);
using host::currentExecutable;
using host::homeDirectory;
using host::resolveExecutablePath;
using host::supervisorLockPath;

}  // namespace cofrix::service
