// A systemd user unit: restarted always, 2 s apart, enabled for login.
#include <cstdlib>
#include <filesystem>

#include "base/fileio.h"
#include "base/text.h"
#include "service/service_systemd.h"
#include "service/service_definition.h"

namespace cofrix::service {
namespace {

const std::string kUnitName = std::string(kAgentLabel) + ".service";

enum class Quoting { None, Quoted, Executable, Command };

// systemd expands "%" specifiers in every value, and "$" in the arguments
// of a command line but not in the program's own path.
Result<std::string> escapeUnitValue(std::string_view s, Quoting quoting) {
  bool commandLine = quoting == Quoting::Command, quoted = quoting != Quoting::None;
  std::string out;
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return fail("cannot write " + std::string(s) + " into a systemd unit: control character");
    // systemd refuses such a program path however it is escaped.
    if (quoting == Quoting::Executable && (c == '\'' || c == '"' || c == '\\'))
      return fail("cannot run " + std::string(s) +
                  " from a systemd unit: its path holds a quote or a backslash");
    if (c == '%') {
      out += "%%";
    } else if (commandLine && c == '$') {
      out += "$$";
    } else if (quoted && (c == '\\' || c == '"')) {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

Result<std::string> quoteArg(std::string_view s, Quoting quoting = Quoting::Command) {
  return "\"" + TRY(escapeUnitValue(s, quoting)) + "\"";
}

class SystemdService : public DefinedService {
 public:
  SystemdService(CommandRunner& runner, std::string home)
      : DefinedService(std::move(home), std::string(".config/systemd/user/") + kUnitName),
        runner_(runner) {}

  Result<ServiceState> queryService() override {
    ServiceState state;
    state.installed = TRY(definitionExists());
    auto outcome = TRY(runner_.run({"systemctl", "--user", "is-active", "--quiet", kUnitName}));
    state.loaded = outcome.code == 0;
    if (state.loaded) return state;
    // 3 is "not active"; anything else is a manager that did not answer,
    // which is no answer about the service either.
    if (outcome.code != 3 && outcome.code != 4) {
      return fail(Error::wrapAround("the systemd user manager does not answer: ",
                                    Error(std::string(trimSpace(outcome.output))),
                                    "; check it with \"systemctl --user status\""));
    }
    auto sub = TRY(runner_.run({"systemctl", "--user", "show", "-p", "SubState", "--value", kUnitName}));
    state.restarting = sub.code == 0 && trimSpace(sub.output) == "auto-restart";
    return state;
  }

  Result<void> installAndStartService(const std::string& executable,
                                      const std::string& settingsPath) override {
    std::string path = TRY(definitionPath());
    std::vector<std::pair<std::string, std::string>> environment;
    // A user manager does not see the login shell's variables that the
    // passphrase dialog needs.
    for (const char* name : {"COFRIX_ASKPASS", "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY"})
      if (const char* v = std::getenv(name); v && *v) environment.emplace_back(name, v);
    std::string unit = TRY(systemdUnitDefinition(executable, settingsPath,
                                                 serviceLogHint(settingsPath), environment));
    TRY_WRAP(writeFileAtomic(path, unit, 0600), "write systemd unit");
    TRY(systemctl({"daemon-reload"}));
    TRY(systemctl({"enable", kUnitName}));
    // restart starts a stopped unit and replaces a running one.
    return systemctl({"restart", kUnitName});
  }

  Result<void> stopService() override {
    auto state = TRY(queryService());
    if (!state.loaded) return {};
    return systemctl({"stop", kUnitName});
  }

  Result<void> stopAndRemoveService() override {
    std::string path = TRY(definitionPath());
    std::vector<Error> errors;
    auto state = queryService();
    if (state && state->loaded) {
      if (auto r = systemctl({"stop", kUnitName}); !r) errors.push_back(r.error());
    }
    if (state && state->installed) {
      if (auto r = systemctl({"disable", kUnitName}); !r) errors.push_back(r.error());
    }
    if (removeDefinition(path, errors)) {
      if (auto r = systemctl({"daemon-reload"}); !r) errors.push_back(r.error());
    }
    return joined(std::move(errors));
  }

 private:
  Result<void> systemctl(std::vector<std::string> args) {
    args.insert(args.begin(), "--user");
    std::vector<std::string> argv = {"systemctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto outcome = TRY(runner_.run(argv));
    return checkOutcome("systemctl", args, outcome);
  }

  CommandRunner& runner_;
};

}  // namespace

Result<std::string> systemdUnitDefinition(
    std::string_view executable, std::string_view settingsPath, std::string_view logPath,
    const std::vector<std::pair<std::string, std::string>>& environment) {
  std::string dir = std::filesystem::path(settingsPath).parent_path().string();
  std::string u;
  u += "[Unit]\n";
  u += "Description=cofrix encrypted filesystem\n";
  // Never give up restarting, as launchd's KeepAlive does not.
  u += "StartLimitIntervalSec=0\n";
  u += "\n[Service]\n";
  u += "Type=simple\n";
  // A stop signals the service alone: the fusermount3 it runs to unmount
  // while shutting down must not be killed along with it.
  u += "KillMode=mixed\n";
  u += "ExecStart=" + TRY(quoteArg(executable, Quoting::Executable)) + " serve --config " +
       TRY(quoteArg(settingsPath)) + "\n";
  for (const auto& [name, value] : environment)
    u += "Environment=\"" + TRY(escapeUnitValue(name + "=" + value, Quoting::Quoted)) + "\"\n";
  u += "WorkingDirectory=" + TRY(escapeUnitValue(dir, Quoting::None)) + "\n";
  u += "Restart=always\n";
  u += "RestartSec=2\n";
  u += "StandardOutput=append:" + TRY(escapeUnitValue(logPath, Quoting::None)) + "\n";
  u += "StandardError=append:" + TRY(escapeUnitValue(logPath, Quoting::None)) + "\n";
  u += "\n[Install]\n";
  u += "WantedBy=default.target\n";
  return u;
}

std::unique_ptr<ServiceManager> makeSystemdService(CommandRunner& runner, std::string home) {
  return std::make_unique<SystemdService>(runner, std::move(home));
}

}  // namespace cofrix::service
