/*
 * Shows a desktop notification by running an external program under a time limit:
 * showDesktopNotification picks the command line for the platform, and runNotifier runs it and
 * turns the outcome into a Result.
 */
#include "base/desktop_notification.h"

#include <chrono>
#include <vector>

#include "base/context.h"
#include "base/graphical_session.h"
#include "base/subprocess.h"

namespace cofrix {
namespace {

constexpr auto kNotifyLimit = std::chrono::seconds(5);

Result<void> runNotifier(std::vector<std::string> argv) {
  auto [ctx, cancel] = Context::withTimeout(Context::background(), kNotifyLimit);
  SubprocessOptions options;
  options.argv = std::move(argv);
  const std::string program = options.argv.front();
  auto status = runSubprocess(ctx, std::move(options));
  // Read before cancel(), so that a plain failure is not mistaken for a timeout.
  bool timedOut = ctx.done();
  cancel();
  if (status) return {};
  if (timedOut) return fail(program + " did not finish within 5 seconds");
  return fail(status.error());
}

}  // namespace

Result<void> showDesktopNotification(const std::string& title, const std::string& body) {
#ifdef __APPLE__
  // Title and body travel as arguments to the run handler, not as script text, so quotes in them
  // need no escaping.
  return runNotifier({"/usr/bin/osascript", "-e",
                      "on run argv\n"
                      "display notification (item 2) with title (item 1)\n"
                      "end run",
                      title, body});
#else
  if (!inGraphicalSession()) return fail("no graphical session to show a notification in");
  return runNotifier({"notify-send", "--app-name=cofrix", title, body});
#endif
}

}  // namespace cofrix
