/*
 * Chooses the backend that runs the service and holds the pieces the backends share: running a
 * command, turning its outcome into an error, locating the definition file and reading the log.
 * chooseServiceManager probes through the given runner and hands back an owned backend, which
 * keeps using that runner. The log helpers derive one path from the settings path, so they read
 * the file that the backends direct the service's output to. To explain a failed start, a caller
 * takes serviceLogLength before starting and passes it to serviceOwnLogLineSince afterwards.
 */
#include "service/service.h"
#include "service/service_definition.h"
#include "service/service_launchd.h"
#include "service/service_supervisor.h"
#include "service/service_systemd.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/subprocess.h"
#include "base/text.h"


namespace cofrix::service {
namespace {

// A nonzero exit is still a successful run() here; judging the code is left to checkOutcome or the
// caller.
class SystemRunner : public CommandRunner {
 public:
  Result<Outcome> run(const std::vector<std::string>& argv) override {
    SubprocessOptions options;
    options.argv = argv;
    auto child = TRY(Subprocess::start(Context::background(), std::move(options)));
    auto status = TRY(child.wait());
    return Outcome{status.code, status.signal, status.output + status.error};
  }
};

// How long a user manager that is starting is waited for.
constexpr auto kManagerStartWait = std::chrono::seconds(10);

Result<bool> isInstalled(const ServiceManager& service) {
  const std::string path = TRY(service.definitionPath());
  std::error_code ec;
  const bool exists = std::filesystem::exists(path, ec);
  // A missing file is a plain "no". Other failures are returned, because reading them as "not
  // installed" would let chooseServiceManager move on to a different backend.
  if (ec && ec != std::errc::no_such_file_or_directory)
    return fail(Error::fromErrno(ec.value(), "stat " + path));
  return exists;
}

}  // namespace

CommandRunner& systemCommandRunner() {
  // Built on the first call and kept until the program exits, so backends may hold the reference.
  static SystemRunner runner;
  return runner;
}

Result<void> checkOutcome(std::string_view program, const std::vector<std::string>& args,
                          const CommandRunner::Outcome& outcome) {
  if (outcome.code == 0) return {};
  std::string line;
  for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
  // A negative code means a signal ended the program: code -1 with signal 9 gives "signal 9", code
  // 1 gives "exit status 1".
  std::string why = outcome.code >= 0 ? "exit status " + std::to_string(outcome.code)
                                      : "signal " + std::to_string(outcome.signal);
  return fail(std::string(program) + " [" + line + "]: " + why + ": " + std::string(trimSpace(outcome.output)));
}

Result<std::unique_ptr<ServiceManager>> chooseServiceManager(CommandRunner& runner) {
  std::string home = TRY(homeDirectory());
#ifdef __APPLE__
  return makeLaunchdService(runner, home);
#else
  auto answers = [&] {
    // A systemctl that cannot be run at all counts as no answer, the same as a nonzero exit.
    auto probe = runner.run({"systemctl", "--user", "show-environment"});
    return probe && probe->code == 0;
  };
  // Whatever answers now, an installed service stays with its manager: a
  // user manager still starting is waited for a moment, and one that never
  // answers is reported as such rather than taken for no service at all.
  auto systemd = makeSystemdService(runner, home);
  if (TRY(isInstalled(*systemd))) {
    const auto deadline = std::chrono::steady_clock::now() + kManagerStartWait;
    // The probe comes before the sleep, so a manager that is already up costs no delay.
    while (!answers() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return systemd;
  }
  auto supervisor = makeSupervisorService(home, TRY(supervisorLockPath()));
  if (TRY(isInstalled(*supervisor))) return supervisor;
  // A user manager that answers is the one that starts services at login.
  if (answers()) return systemd;
  return supervisor;
#endif
}

std::string describeServiceState(const ServiceState& state) {
  // The order matters: a loaded service is "running" whatever the other flags say, and "failing"
  // wins over "stopped".
  if (state.loaded) return "running";
  if (state.restarting) return "failing, restarted every few seconds";
  return state.installed ? "stopped" : "not installed";
}

std::string lastServiceLogLine(std::string_view settingsPath) {
  std::ifstream in(serviceLogHint(settingsPath));
  std::string line, last;
  // Blank lines are passed over, and a log that cannot be opened leaves the result empty.
  while (std::getline(in, line)) {
    if (!trimSpace(line).empty()) last = line;
  }
  // A line of the log is the service's own, escaped as it was written.
  constexpr size_t kShown = 300;
  if (last.size() > kShown) last = last.substr(0, kShown) + "...";
  return last;
}

uint64_t serviceLogLength(std::string_view settingsPath) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(serviceLogHint(settingsPath), ec);
  // A log that does not exist yet counts as length 0, so a later serviceOwnLogLineSince reads it
  // from the start.
  return ec ? 0 : size;
}

std::string serviceOwnLogLineSince(std::string_view settingsPath, uint64_t length) {
  std::ifstream in(serviceLogHint(settingsPath));
  // The seek also fails when the file could not be opened, so a missing log ends here.
  if (!in.seekg(static_cast<std::streamoff>(length))) return "";
  // The supervisor's lines follow the date and time: "2026/12/15 13:04:05 supervisor: ".
  auto supervisors = [](std::string_view line) {
    // In the sample line the spaces are at 10 and 19, so the text compared starts at 20. A line
    // with fewer than two spaces is taken as the service's own.
    const size_t time = line.find(' ');
    const size_t text = time == std::string_view::npos ? time : line.find(' ', time + 1);
    return text != std::string_view::npos && line.substr(text + 1).starts_with("supervisor: ");
  };
  std::string line, last;
  while (std::getline(in, line)) {
    if (!trimSpace(line).empty() && !supervisors(line)) last = line;
  }
  constexpr size_t kShown = 300;
  if (last.size() > kShown) last = last.substr(0, kShown) + "...";
  return last;
}

std::string serviceLogHint(std::string_view settingsPath) {
  return (std::filesystem::path(settingsPath).parent_path() / "cofrix.log").string();
}

Result<std::string> DefinedService::definitionPath() const {
  // Without this check an empty home would give a path below the root directory.
  if (home_.empty()) return fail("$HOME is not defined");
  return home_ + "/" + relativePath_;
}

Result<bool> DefinedService::definitionExists() const {
  std::string path = TRY(definitionPath());
  std::error_code ec;
  bool exists = std::filesystem::exists(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return fail(Error::fromErrno(ec.value(), "stat " + path));
  return exists;
}

bool DefinedService::removeDefinition(const std::string& path, std::vector<Error>& errors) const {
  std::error_code ec;
  bool removed = std::filesystem::remove(path, ec);
  if (ec) errors.push_back(Error::fromErrno(ec.value(), "remove " + path));
  // False means either that nothing was there or that removal failed; only the failure adds to
  // `errors`.
  return removed;
}

Result<void> DefinedService::joined(std::vector<Error> errors) {
  if (errors.empty()) return {};
  return fail(Error::join(std::move(errors)));
}

}  // namespace cofrix::service
