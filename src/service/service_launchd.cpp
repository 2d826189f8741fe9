// launchd: a property list in ~/Library/LaunchAgents, loaded into the user's
// GUI domain with /bin/launchctl.
#include <unistd.h>

#include <filesystem>

#include "base/fileio.h"
#include "base/utf8.h"
#include "service/service_launchd.h"
#include "service/service_definition.h"

namespace cofrix::service {
namespace {

constexpr char kLaunchctl[] = "/bin/launchctl";

// The characters XML 1.0 allows in a document. Most control characters, the surrogates and U+FFFE
// and U+FFFF are outside it, and a character reference cannot bring them in either.
bool inXmlCharRange(char32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

std::string escapeXml(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    auto [rune, width] = decodeUtf8(s);
    switch (rune) {
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // Written as references so that a parser's whitespace and line-end handling cannot alter
      // them; a literal carriage return would be read back as a newline.
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default:
        // Bytes that are not UTF-8 and characters XML forbids become U+FFFD, which keeps the
        // property list parseable.
        if (rune == kInvalidRune || !inXmlCharRange(rune))
          appendUtf8(out, 0xFFFD);
        else
          out.append(s.substr(0, width));
    }
    // The width must be at least 1 for invalid input too, or the loop would not end.
    s.remove_prefix(width);
  }
  return out;
}

// Keeps no record of whether the agent is loaded: the operations ask launchctl afresh, so changes
// made outside this program are seen.
class LaunchdService : public DefinedService {
 public:
  LaunchdService(CommandRunner& runner, std::string home)
      : DefinedService(std::move(home),
                       "Library/LaunchAgents/" + std::string(kAgentLabel) + ".plist"),
        runner_(runner) {}

  Result<ServiceState> queryService() override {
    ServiceState state;
    state.installed = TRY(definitionExists());
    auto outcome = TRY(runner_.run({kLaunchctl, "print", target()}));
    // `launchctl print` exits with zero only for a target it finds, so a nonzero exit is read as
    // "not loaded" and not as an error. `restarting` stays false with this backend.
    state.loaded = outcome.code == 0;
    return state;
  }

  Result<void> installAndStartService(const std::string& executable,
                                      const std::string& settingsPath) override {
    std::string path = TRY(definitionPath());
    std::string plist =
        TRY(launchAgentDefinition(executable, settingsPath, serviceLogHint(settingsPath)));
    TRY_WRAP(writeFileAtomic(path, plist, 0600), "write launch agent");
    // launchd refuses to bootstrap a label that is already loaded, so a previous agent is removed
    // first. The result of that is dropped, since the bootstrap below decides whether the install
    // succeeded.
    if (auto state = queryService(); state && state->loaded) (void)launchctl({"bootout", target()});
    return launchctl({"bootstrap", launchAgentDomain(), path});
  }

  Result<void> stopService() override {
    auto state = TRY(queryService());
    // Stopping an agent that is not loaded succeeds without running bootout.
    if (!state.loaded) return {};
    return launchctl({"bootout", target()});
  }

  Result<void> stopAndRemoveService() override {
    std::string path = TRY(definitionPath());
    std::vector<Error> errors;
    // A failed bootout is collected instead of returned, so the property list is still removed and
    // the agent does not come back at the next login.
    if (auto state = queryService(); state && state->loaded) {
      if (auto r = launchctl({"bootout", target()}); !r) errors.push_back(r.error());
    }
    removeDefinition(path, errors);
    return joined(std::move(errors));
  }

 private:
  // For user ID 501 this is "gui/501/com.mivrak.cofrix".
  static std::string target() { return launchAgentDomain() + "/" + std::string(kAgentLabel); }

  Result<void> launchctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kLaunchctl};
    argv.insert(argv.end(), args.begin(), args.end());
    auto outcome = TRY(runner_.run(argv));
    // The message gets `args` without the program's full path, so it reads "launchctl [bootout
    // ...]".
    return checkOutcome("launchctl", args, outcome);
  }

  // Not owned; the runner must outlive this service.
  CommandRunner& runner_;
};

}  // namespace

std::string launchAgentDomain() { return "gui/" + std::to_string(getuid()); }

void writePlistString(std::string& buffer, std::string_view key, std::string_view value) {
  buffer += "<key>" + escapeXml(key) + "</key><string>" + escapeXml(value) + "</string>\n";
}

Result<std::string> launchAgentDefinition(std::string_view executable,
                                          std::string_view settingsPath,
                                          std::string_view logPath) {
  std::string b;
  b += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  b += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  b += "<plist version=\"1.0\"><dict>\n";
  writePlistString(b, "Label", kAgentLabel);
  b += "<key>ProgramArguments</key><array>\n";
  // launchd passes these strings as separate arguments without a shell, so paths with spaces need
  // XML escaping but no quoting.
  for (std::string_view arg : {executable, std::string_view("serve"),
                               std::string_view("--config"), settingsPath})
    b += "<string>" + escapeXml(arg) + "</string>\n";
  b += "</array>\n";
  // RunAtLoad starts the agent as soon as it is bootstrapped, KeepAlive starts it again whenever
  // it ends, and ThrottleInterval keeps two starts at least 2 seconds apart.
  b += "<key>RunAtLoad</key><true/>\n";
  b += "<key>KeepAlive</key><true/>\n";
  b += "<key>ThrottleInterval</key><integer>2</integer>\n";
  writePlistString(b, "WorkingDirectory",
                   std::filesystem::path(settingsPath).parent_path().string());
  // Both streams go to the one log, the file that lastServiceLogLine searches.
  writePlistString(b, "StandardOutPath", logPath);
  writePlistString(b, "StandardErrorPath", logPath);
  b += "</dict></plist>\n";
  return b;
}

std::unique_ptr<ServiceManager> makeLaunchdService(CommandRunner& runner, std::string home) {
  return std::make_unique<LaunchdService>(runner, std::move(home));
}

}  // namespace cofrix::service
