// cofrix update and the cached notice of a newer release.
#include "cli/update.h"

#include <cstdlib>

#include "base/path.h"
#include "base/quote.h"
#include "base/text.h"
#include "cli/commands.h"
#include "service/service.h"
#include "cli/settings.h"
#include "update/version.h"
#include "version.h"

namespace cofrix::cli {
using service::kSuperviseCommand;

namespace {

// Finds out whether a newer release exists and keeps the answer in a state file, so that other
// commands can mention it without using the network. runUpdate asks the server, stores the outcome
// through recordAvailableUpdate, and installs unless only a check was wanted.
// cachedAvailableUpdate reads the stored answer back for the notice. The download address and
// release key can come from the environment, where a blank value counts as unset.
std::string fromEnvironment(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  std::string_view trimmed = trimSpace(value ? value : "");
  return std::string(trimmed.empty() ? fallback : trimmed);
}

bool excludedFromNotice(std::string_view word) {
  constexpr std::string_view kExcluded[] = {"-h",        "help",     "--help",    "serve",
                                            "update",    "version",  "-version",  "--version",
                                            "__touchid-helper", kSuperviseCommand,
                                            kUpdateCheckCommand};
  for (std::string_view w : kExcluded)
    if (word == w) return true;
  return false;
}

// A state that cannot be loaded counts as empty, so the next save replaces it instead of failing.
update::State loadedOrEmpty(const std::string& path) {
  auto state = update::loadState(path);
  return state ? *state : update::State{};
}

}  // namespace

update::Client newUpdateClient() {
  std::string base = fromEnvironment("COFRIX_UPDATE_BASE", kUpdateBaseURL);
  while (base.ends_with('/')) base.pop_back();
  return update::Client(std::move(base));
}

std::string updateReleaseKey() { return fromEnvironment("COFRIX_UPDATE_KEY", kUpdateKey); }

Result<std::string> updateStatePath() {
  std::string settings = TRY(defaultSettingsPath());
  return path::join(path::dir(settings), "update.json");
}

Result<void> recordAvailableUpdate(const std::string& latest, bool newer) {
  std::string path = TRY(updateStatePath());
  update::State state = loadedOrEmpty(path);
  state.checkedAt = std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now());
  if (newer) {
    state.available = latest;
  } else {
    // Both fields are cleared together, so a release found later does not meet an old mark of
    // having been announced.
    state.available.clear();
    state.lastNotified.clear();
  }
  return update::saveState(path, state);
}

std::optional<std::string> cachedAvailableUpdate() {
  auto path = updateStatePath();
  if (!path) return std::nullopt;
  auto state = update::loadState(*path);
  if (!state || state->available.empty()) return std::nullopt;
  // The stored version is compared with the running one again, because the file can predate an
  // update: with 1.3.0 stored and 1.3.0 running, nothing is announced.
  auto newer = update::isNewer(state->available, kVersion);
  if (!newer || !*newer) return std::nullopt;
  return state->available;
}

void printCachedUpdateNotice(std::string_view firstArgument, std::ostream& err) {
  if (excludedFromNotice(firstArgument)) return;
  if (auto available = cachedAvailableUpdate())
    err << "cofrix " << *available << " is available; update with \"cofrix update\"\n";
}

update::MonitorDeps updateMonitorDeps() {
  // Functions are handed over, not results, so the path, time and latest version are looked up
  // when the monitor asks.
  return {kVersion, updateStatePath,
          [] {
            return std::chrono::time_point_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now());
          },
          latestVersionInChild,
          update::notifyPlatformUpdate};
}

Result<void> runUpdate(const std::vector<std::string>& args, Streams io) {
  bool checkOnly = false;
  FlagSet flags("update", io.err);
  flags.boolFlag(&checkOnly, "check", false, "check for a new version without installing it");
  TRY(flags.parse(args));
  if (!flags.args().empty()) return fail("usage: cofrix update [--check]");
  const Context ctx = Context::background();
  // Tested before the server is contacted, and skipped for --check, which installs nothing and so
  // also works for a packaged program.
  if (!checkOnly) TRY(ensureSelfManaged(ctx));
  io.out << "Checking for cofrix updates...\n";
  io.out.flush();
  update::Client client = newUpdateClient();
  update::Release release = TRY(client.latest(ctx));
  auto newer = update::isNewer(release.version, kVersion);
  if (!newer)
    return failWrap("compare update version with " + quote(kVersion), newer.error());
  // Saving only feeds the later notice, so a failure is a warning and the update goes on.
  if (auto saved = recordAvailableUpdate(release.version, *newer); !saved)
    io.err << "Warning: could not save update status: " << saved.error().message() << '\n';
  if (!*newer) {
    io.out << "cofrix " << kVersion << " is up to date\n";
    return {};
  }
  io.out << "cofrix " << release.version << " is available (current version: " << kVersion << ")\n";
  if (checkOnly) {
    io.out << "Install it with:\n  cofrix update\n";
    return {};
  }
  return installPlatformUpdate(ctx, client, release, io.out);
}

}  // namespace cofrix::cli
