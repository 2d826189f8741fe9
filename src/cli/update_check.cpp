// The service's daily update check, run in a short-lived child: libcurl and
// the libraries it pulls in are mapped by that child only, never for the
// life of the service.
#include "base/subprocess.h"
#include "base/text.h"
#include "cli/commands.h"
#include "host/user_paths.h"
#include "service/service.h"
#include "cli/update.h"
#include "update/version.h"

namespace cofrix::cli {
using host::currentExecutable;

namespace {

// At most a version line and an error line are taken from the child.
constexpr size_t kMaxCheckOutput = 4096;

}  // namespace

Result<void> runUpdateCheck(const std::vector<std::string>& args, Streams io) {
  if (!args.empty()) return fail("usage: cofrix __update-check");
  update::Release release = TRY(newUpdateClient().latest(Context::background()));
  io.out << release.version << '\n';
  io.out.flush();
  return {};
}

Result<std::string> latestVersionInChild(const Context& ctx) {
  SubprocessOptions options;
  options.argv = {TRY(currentExecutable()), kUpdateCheckCommand};
  options.maxCollected = kMaxCheckOutput;
  auto child = TRY(Subprocess::start(ctx, std::move(options)));
  ExitStatus status = TRY(child.wait());
  if (!status.success()) {
    // The child says what failed as every command does: "cofrix: <why>".
    std::string_view why = trimSpace(status.error);
    if (why.starts_with("cofrix: ")) why.remove_prefix(8);
    if (why.empty()) return fail(exitError(kUpdateCheckCommand, status));
    return fail(std::string(why));
  }
  return update::normalizeVersion(trimSpace(status.output));
}

}  // namespace cofrix::cli
