// cofrix unprotect: protected files back to plaintext, with a typed
// confirmation, the service stopped around the work and brought back when
// only one file was unprotected.
#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "access/volume.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/text.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "service/mount_state.h"
#include "service/service.h"
#include "cli/service_identity.h"
#include "cli/settings.h"
#include "cli/terminal_confirm.h"
#include "host/instance_lock.h"
#include "host/user_paths.h"
#include "links/unprotect.h"
#include "prompt/prompter.h"
#include "prompters/prompters.h"
#include "vault/config.h"

namespace cofrix::cli {
using service::MountInspection;
using service::ServiceState;
using service::chooseServiceManager;
using service::inspectMount;
using service::systemCommandRunner;

namespace {

// Turns protected files back into plaintext while the service is stopped, then brings the service
// back if one file was named and it was in use before. runUnprotect fixes the order: confirm,
// prepare the identity source, note the service's state, unmount, do the work under the instance
// lock, reload, report. The state has to be read before the unmount changes it, and the reload
// comes before the report so that its failure can be part of the message. An empty target means
// every file throughout, and then the service stays down.
struct UnprotectFlags {
  CommonFlags common;
  std::optional<int64_t> maxFileSize;  // nothing: the settings' value
  PromptFlags prompt;
  std::string target;  // absolute and clean; empty for every file
};

Result<UnprotectFlags> parseUnprotectFlags(const std::vector<std::string>& args, std::ostream& err) {
  UnprotectFlags f;
  FlagSet flags("unprotect", err);
  flags.setUsageHeader(
      "Usage: cofrix unprotect [options] [FILE]\n\n"
      "With FILE, remove protection only from that file.\n"
      "Without FILE, remove protection from every cofrix file.\n\n"
      "Options:\n");
  TRY(addCommonFlags(flags, f.common));
  // The zero is only a placeholder. isSet tells an absent flag, which leaves the settings' value
  // in force, from an explicit "--max-file-size 0", which is refused.
  int64_t maxFileSize = 0;
  flags.intFlag(&maxFileSize, "max-file-size", 0,
                "maximum plaintext file size in bytes (default: the one cofrix config shows)");
  flags.stringFlag(&f.prompt.mode, "prompt", "configured",
                   "authorization backend: \"configured\", \"tty\", \"native\", \"pinentry\", or \"auto\"");
  flags.stringFlag(&f.prompt.pinentry, "pinentry", "", "path to an optional pinentry executable");
  TRY(flags.parse(args));
  if (flags.args().size() > 1) return fail("usage: cofrix unprotect [options] [FILE]");
  if (flags.isSet("max-file-size")) {
    if (maxFileSize < 1) return fail("--max-file-size must be greater than zero");
    f.maxFileSize = maxFileSize;
  }
  if (!flags.args().empty()) {
    const std::string abs = TRY(path::absolute(flags.args().front()));
    f.target = path::clean(abs);
  }
  return f;
}

void printUnprotectWarning(std::ostream& err, const std::string& target) {
  err << "WARNING: cofrix protection will be permanently removed.\n";
  if (target.empty()) {
    err << "All protected links will become regular plaintext files on disk.\n";
  } else {
    err << shownPath(target) << " will become a regular plaintext file on disk.\n"
        << "The cofrix service stops while this runs: programs that have other protected files\n"
        << "open lose them (\"Transport endpoint is not connected\") until it is back.\n";
  }
  err << "After each plaintext is safely written, its encrypted copy will be permanently deleted.\n"
      << "The plaintext may remain in backups, snapshots, caches, and free disk space.\n"
      << "Type UNPROTECT to continue: ";
  // The prompt ends without a newline, so it is flushed before the wait for an answer.
  err.flush();
}

// The answer comes from the terminal itself, never from standard input, so
// it cannot be piped in.
Result<void> confirmUnprotect(std::ostream& err, const std::string& target) {
  printUnprotectWarning(err, target);
  return confirmOnTerminal("UNPROTECT");
}

Result<links::UnprotectResult> unprotectFiles(const Settings& settings,
                                              std::shared_ptr<prompt::IdentitySource> source,
                                              int64_t maxFileSize, const std::string& target,
                                              Logger& problems) {
  // The lock sits beside the default settings file, not the one given by --config, so commands run
  // with different settings files still contend for the same lock.
  const std::string lockDir = path::dir(TRY(host::defaultSettingsPath()));
  // Held until this function returns. The order of the declarations matters: locals are destroyed
  // in reverse, so the volume goes before the log it points to, and the lock is released last.
  UniqueFd instanceLock = TRY(host::acquireInstanceLock(lockDir));
  // The service is stopped and this command holds the lock: it writes the log.
  access::AccessLog accessLog(access::accessLogPath(settings.path()), &problems);
  auto volume = TRY(access::Volume::load(settings.vault(), std::move(source), maxFileSize, Duration(0)));
  volume->setAccessLog(&accessLog);
  // The program's own places: settings directory, vault and mount point. Both calls below get the
  // same list, so a single file and a full run are held to the same limits.
  const std::vector<std::string> forbidden = {path::dir(settings.path()), settings.vault(),
                                              settings.mountPoint()};
  // A context with no deadline and no cancellation, so the work is not cut short through it.
  const Context never = Context::background();
  links::UnprotectResult result = target.empty()
                                      ? links::unprotectAll(never, *volume, forbidden)
                                      : links::unprotectFile(never, *volume, target, forbidden);
  // Failures of the unprotect calls are carried inside the result instead of returning early, so
  // the volume is locked after those as well.
  volume->lock();
  return result;
}

// Whether the service should run again afterwards: only for one file, and
// only when it was installed or mounted.
Result<bool> decideRestore(const Settings& settings, const std::string& target) {
  // A full run leaves the service off, so its state is not even queried.
  if (target.empty()) return false;
  auto service = TRY(chooseServiceManager(systemCommandRunner()));
  const ServiceState state = TRY(service->queryService());
  const MountInspection mount = TRY(inspectMount(settings.mountPoint()));
  // A foreign filesystem at the mount point ends the command here, before the unmount is tried.
  if (mount.mounted && !mount.ours)
    return fail(settings.mountPoint() + " is mounted by another filesystem");
  // Either sign is enough: a mount without an installed service, or an installed service that is
  // not mounted at the moment.
  return mount.mounted || state.installed;
}

// The first error leads, so the cause of the failure is read before the trouble with bringing the
// service back.
Error joinedWith(Error first, const std::optional<Error>& second) {
  if (!second) return first;
  return Error::join({std::move(first), *second});
}

// Each file named, so the summary alone says what is still protected.
Error failedFilesAdvice(const std::vector<links::UnprotectIssue>& failed) {
  std::vector<std::string> lines = {std::to_string(failed.size()) +
                                    " protected file(s) could not be unprotected; their encrypted "
                                    "data was preserved:"};
  for (const auto& f : failed) lines.push_back("  " + shownPath(f.path));
  // Offers both ways on, since this advice is given only for a full run, after which the service
  // is not brought back.
  lines.insert(lines.end(), {"resolve the reported conflicts and run:", "  cofrix unprotect",
                             "or remount the remaining protected files with:", "  cofrix mount"});
  return actionableError(lines);
}

// Checks from the broadest failure to the narrowest: the whole run, single files, then the reload.
// A reload error is joined to an earlier failure so that neither hides the other. With five files
// and one failure, four "Unprotected" lines and one "Could not unprotect" line appear, the command
// fails, and no closing success text is printed.
Result<void> report(const links::UnprotectResult& result, const std::string& target, bool restored,
                    const std::optional<Error>& reloadError, Streams io) {
  if (result.error) {
    Error e = Error::wrapAround("authorize unprotect: ", *result.error, "\nencrypted data was preserved");
    // Only when no reload was attempted does the user have to remount by hand.
    if (!restored) e = Error::wrapAround("", e, "; remount it with:\n  cofrix mount");
    return fail(joinedWith(e, reloadError));
  }
  for (const auto& p : result.unprotected) io.out << "Unprotected " << shownPath(p) << '\n';
  // A warning concerns a file that did become plaintext, so it does not make the command fail.
  for (const auto& w : result.warnings)
    io.err << "Warning: " << shownPath(w.path) << " was unprotected but cleanup needs attention: "
           << w.error.message() << '\n';
  for (const auto& f : result.failed)
    io.err << "Could not unprotect " << shownPath(f.path) << ": " << f.error.message() << '\n';
  if (!result.failed.empty()) {
    Error advice =
        target.empty()
            ? failedFilesAdvice(result.failed)
            : actionableError({shownPath(target) +
                               " could not be unprotected; its encrypted data was preserved"});
    return fail(joinedWith(advice, reloadError));
  }
  // Here no file failed, and a reload happens only for a single target, hence "the file" in the
  // message.
  if (reloadError)
    return fail(actionableError({"the file was unprotected, but the cofrix service could not be restored: " +
                                     reloadError->message(),
                                 "recover the remaining protected files with:", "  cofrix reload"}));
  if (!target.empty()) {
    io.out << shownPath(target) << " is now a regular plaintext file; its encrypted copy was permanently deleted.\n";
  } else if (!result.unprotected.empty()) {
    io.out << "All cofrix files are now regular plaintext files.\n"
           << "Their encrypted copies were permanently deleted.\n"
           << "cofrix is unmounted and automatic startup is disabled.\n";
  } else {
    io.out << "No protected files found\n";
  }
  return {};
}

}  // namespace

Result<void> runUnprotect(const std::vector<std::string>& args, Streams io) {
  UnprotectFlags f = TRY(parseUnprotectFlags(args, io.err));
  Settings settings = TRY(loadSettings(f.common.configPath));
  TRY(confirmUnprotect(io.err, f.target));
  std::shared_ptr<prompt::IdentitySource> source;
  if (f.prompt.mode == "configured") {
    // The identity source is made while the service still runs, so a bad prompt mode or an
    // unusable source ends the command without interrupting other protected files.
    source = TRY(newServiceIdentitySource(settings));
  } else {
    std::shared_ptr<prompt::Prompter> prompter = TRY(prompt::newPrompter(f.prompt.mode, f.prompt.pinentry));
    source = TRY(vault::PassphraseIdentitySource::load(settings.vault(), std::move(prompter)));
  }
  // Must come before runUnmount: afterwards the mount would be gone and could no longer show that
  // the service was in use.
  const bool restore = TRY(decideRestore(settings, f.target));
  const std::vector<std::string> lifecycleArgs = {"--config", settings.path()};
  // Gives nothing on success and the error otherwise, the form that joinedWith and report take. It
  // uses the same settings path as the unmount, so the same setup comes back.
  auto reload = [&]() -> std::optional<Error> {
    auto r = runReload(lifecycleArgs, io);
    return r ? std::nullopt : std::optional<Error>(r.error());
  };
  if (auto stopped = runUnmount(lifecycleArgs, io); !stopped) {
    // A failed unmount may have stopped part of the service, so the reload is tried here too.
    if (restore) return fail(joinedWith(stopped.error(), reload()));
    return fail(stopped.error());
  }
  Logger problems(io.err);
  auto result = unprotectFiles(settings, std::move(source),
                               f.maxFileSize.value_or(settings.maxFileSize()), f.target, problems);
  // Covers failures before any file is handled, such as a lock that is taken or a vault that does
  // not load. Failures of the unprotect work itself arrive in result->error and go through report.
  if (!result) {
    if (restore) return fail(joinedWith(result.error(), reload()));
    return fail(result.error());
  }
  std::optional<Error> reloadError = restore ? reload() : std::nullopt;
  return report(*result, f.target, restore, reloadError, io);
}

}  // namespace cofrix::cli
