// cofrix update, the cached notice other commands print, and what the
// service's update monitor is built from.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/common.h"
#include "update/monitor.h"
#include "update/release_client.h"

namespace cofrix::cli {

// COFRIX_UPDATE_BASE when not blank, else the build's address; no trailing "/".
update::Client newUpdateClient();
// COFRIX_UPDATE_KEY when not blank, else the build's release key (maybe empty).
std::string updateReleaseKey();
// update.json beside the default settings file.
Result<std::string> updateStatePath();
Result<void> recordAvailableUpdate(const std::string& latest, bool newer);
// After each command but the excluded ones: one line when a newer release is known.
void printCachedUpdateNotice(std::string_view firstArgument, std::ostream& err);
// The known newer release, if the cached state names one.
std::optional<std::string> cachedAvailableUpdate();
// Fails when something else installed the program and must update it (a
// Debian package), before anything is downloaded.
Result<void> ensureSelfManaged(const Context& ctx);
// Downloads, verifies and installs `release`, then reloads an installed service.
Result<void> installPlatformUpdate(const Context& ctx, const update::Client& client,
                                   const update::Release& release, std::ostream& out);
// The monitor's inputs for the real world.
update::MonitorDeps updateMonitorDeps();

// The hidden command that asks the release server for the latest version
// and prints it; the service runs it so that it never loads libcurl itself.
inline constexpr char kUpdateCheckCommand[] = "__update-check";
Result<void> runUpdateCheck(const std::vector<std::string>& args, Streams io);
// Runs that command and returns the version it printed, or its error.
Result<std::string> latestVersionInChild(const Context& ctx);

}  // namespace cofrix::cli
