/*
 * Runs the update check on a thread of its own. Each check loads the saved state, stops if it is
 * not due, asks for the latest version, then notifies if needed and saves. The state file carries
 * the time of the last check across restarts. The stop token is given only to the sleep between
 * checks; a check in progress gets the context instead.
 */
#include "update/monitor.h"

#include "update/version.h"

namespace cofrix::update {
namespace {

// Due unless the last check is in the past and less than a day old.
bool isDue(const State& state, WallTime now) {
  if (!state.checkedAt) return true;
  WallTime at = *state.checkedAt;
  // A check time in the future counts as due, so a clock that was set back does not hold checks
  // off until it catches up.
  return at > now || now - at >= kCheckInterval;
}

State loadOrEmpty(const std::string& path, Logger& log) {
  auto state = loadState(path);
  if (state) return *state;
  if (state.error().errnum() != ENOENT) log.log("update state: " + state.error().message());
  return State{};
}

void save(const std::string& path, const State& state, Logger& log) {
  if (auto r = saveState(path, state); !r) log.log("save update state: " + r.error().message());
}

}  // namespace

void checkUpdateIfDue(const Context& ctx, Logger& log, const MonitorDeps& deps) {
  auto path = deps.statePath();
  if (!path) return log.log("update check: " + path.error().message());
  State state = loadOrEmpty(*path, log);
  if (!isDue(state, deps.now())) return;
  auto latest = deps.latestVersion(ctx);
  // Set even when the request failed, so a failing server is not asked again before the interval
  // is over.
  state.checkedAt = deps.now();
  if (!latest) {
    log.log("update check: " + latest.error().message());
    return save(*path, state, log);
  }
  auto newer = isNewer(*latest, deps.runningVersion);
  if (!newer) return log.log("compare update version: " + newer.error().message());
  if (*newer) {
    state.available = *latest;
    if (state.available != state.lastNotified) {
      // Recorded only on success, so a failed notification is tried again at the next due check.
      if (auto shown = deps.notify(*latest); shown)
        state.lastNotified = *latest;
      else
        log.log("update notification: " + shown.error().message());
    }
  } else {
    state.available.clear();
    state.lastNotified.clear();
  }
  save(*path, state, log);
}

// The thread keeps references to log and clock, so both must outlive the monitor. stopOnCancel_ is
// built after thread_, which its callback uses.
UpdateMonitor::UpdateMonitor(const Context& ctx, Logger& log, Clock& clock, MonitorDeps deps)
    : thread_([ctx, &log, &clock, deps = std::move(deps)](std::stop_token stop) {
        checkUpdateIfDue(ctx, log, deps);
        while (clock.sleepFor(stop, kCheckInterval)) checkUpdateIfDue(ctx, log, deps);
      }),
      stopOnCancel_(ctx.onCancel([this] { thread_.request_stop(); })) {}

UpdateMonitor::~UpdateMonitor() {
  stopOnCancel_.release();
  thread_.request_stop();
}

}  // namespace cofrix::update
