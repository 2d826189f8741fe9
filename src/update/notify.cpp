// The desktop notification of a newly found release.
#include "base/graphical_session.h"
#include "base/subprocess.h"
#include "update/monitor.h"

namespace cofrix::update {
namespace {

constexpr auto kNotifyLimit = std::chrono::seconds(5);

Result<void> runNotifier(std::vector<std::string> argv) {
  auto [ctx, cancel] = Context::withTimeout(Context::background(), kNotifyLimit);
  SubprocessOptions options;
  options.argv = std::move(argv);
  const std::string program = options.argv.front();
  auto status = runSubprocess(ctx, std::move(options));
  bool timedOut = ctx.done();
  cancel();
  if (status) return {};
  if (timedOut) return fail(program + " did not finish within 5 seconds");
  return fail(status.error());
}

}  // namespace

Result<void> notifyPlatformUpdate(const std::string& version) {
#ifdef __APPLE__
  return runNotifier({"/usr/bin/osascript", "-e",
                      "on run argv\n"
                      "display notification (\"Version \" & item 1 & \" is ready. Run cofrix "
                      "update.\") with title \"Cofrix update available\"\n"
                      "end run",
                      version});
#else
  if (!inGraphicalSession())
    return fail("no graphical session to show a notification in");
  return runNotifier({"notify-send", "--app-name=cofrix", "Cofrix update available",
                      "Version " + version + " is ready. Run cofrix update."});
#endif
}

}  // namespace cofrix::update
