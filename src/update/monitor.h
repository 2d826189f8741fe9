// The service's update monitor: asks the release server at most once a day
// and shows a desktop notification once per newly found version. Everything
// it finds or fails at goes to the service log, never to a user's terminal.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "update/release_client.h"
#include "update/state.h"

namespace cofrix::update {

inline constexpr auto kCheckInterval = std::chrono::hours(24);

// What a check needs from outside, so that tests can set the time, the
// server's answer and the notification's outcome.
struct MonitorDeps {
  std::string runningVersion;
  std::function<Result<std::string>()> statePath;
  std::function<WallTime()> now;
  // The latest release's version, normalised.
  std::function<Result<std::string>(const Context&)> latestVersion;
  // Success means the user was shown the notification.
  std::function<Result<void>(const std::string& version)> notify;
};

void checkUpdateIfDue(const Context& ctx, Logger& log, const MonitorDeps& deps);

// Checks at once, then every 24 hours on `clock`, until `ctx` ends or the
// monitor is dropped.
class UpdateMonitor {
 public:
  UpdateMonitor(const Context& ctx, Logger& log, Clock& clock, MonitorDeps deps);
  ~UpdateMonitor();
  UpdateMonitor(const UpdateMonitor&) = delete;
  UpdateMonitor& operator=(const UpdateMonitor&) = delete;

 private:
  std::jthread thread_;
  CancelRegistration stopOnCancel_;
};

// notify-send in a graphical session (osascript on macOS), given 5 seconds.
Result<void> notifyPlatformUpdate(const std::string& version);

}  // namespace cofrix::update
