// cofrix config: shows the settings and changes the unlock duration, the
// mount point, the re-protection of saved-over links or the maximum file
// size. The running service keeps its settings until it restarts.
#include <optional>

#include "base/quote.h"
#include "cli/commands.h"
#include "service/mount_point.h"
#include "cli/settings.h"
#include "host/mount_table.h"

namespace cofrix::cli {
using service::ensureMountPoint;

namespace {

// An empty string means that the flag was not given, so --retention "" changes nothing. The size
// has no such spare value and is optional instead.
struct ConfigFlags {
  CommonFlags common;
  std::string unlockFor, mountPoint, reprotect, retention, sameRunFor, approvalScope;
  std::optional<int64_t> maxFileSize;
};

// Checks what can be judged from the arguments alone. Durations are still plain text when this
// returns; runConfig and changeUnlockFor parse them.
Result<ConfigFlags> parseConfigFlags(const std::vector<std::string>& args, std::ostream& err) {
  ConfigFlags f;
  FlagSet flags("config", err);
  TRY(addCommonFlags(flags, f.common));
  flags.stringFlag(&f.unlockFor, "unlock-for", "", "set per-file authorization duration");
  flags.stringFlag(&f.mountPoint, "mount-point", "", "set the global mount point");
  flags.stringFlag(&f.reprotect, "reprotect", "",
                   "on: the service encrypts a file a program saved in place of a protected link "
                   "and puts the link back; off: it only tells you (the default)");
  flags.stringFlag(&f.retention, "retention", "",
                   "how long the encrypted file of a missing protected link, and an earlier "
                   "version that new contents replaced, are kept before they are deleted for good "
                   "(30d, 12h, ...; 0 deletes them at once)");
  flags.stringFlag(&f.sameRunFor, "same-run-for", "",
                   "how long the run of a program that was approved may repeat that access "
                   "without asking, even when the unlock duration is 0 (1m by default; 0: never)");
  flags.stringFlag(&f.approvalScope, "approval-scope", "",
                   "whom an approval reaches within the unlock duration: \"program\" (later runs "
                   "of the approved program, the default) or \"any\" (every program)");
  int64_t maxFileSize = 0;
  flags.intFlag(&maxFileSize, "max-file-size", 0,
                "set the largest plaintext in bytes that the service serves and commands take");
  TRY(flags.parse(args));
  // Asking whether the flag was set tells an explicit 0, which is refused, from an absent flag,
  // which also leaves the variable at 0.
  if (flags.isSet("max-file-size")) {
    if (maxFileSize < 1) return fail("--max-file-size must be greater than zero");
    f.maxFileSize = maxFileSize;
  }
  if (!f.reprotect.empty() && f.reprotect != "on" && f.reprotect != "off")
    return fail("invalid --reprotect value " + quote(f.reprotect) + " (on or off)");
  // runConfig dereferences the result of parseScope without a test and relies on this check.
  if (!f.approvalScope.empty() && !access::parseScope(f.approvalScope))
    return fail("invalid --approval-scope value " + quote(f.approvalScope) + " (program or any)");
  if (!flags.args().empty()) return fail("usage: cofrix config [options]");
  return f;
}

// Refuses unreadable and negative durations. Zero is accepted and switches the unlock duration
// off, as describeApprovals shows.
Result<void> changeUnlockFor(Settings& settings, const std::string& text) {
  auto d = parseDuration(text);
  if (!d || *d < Duration::zero()) return fail("invalid --unlock-for value " + quote(text));
  return settings.setUnlockDuration(*d);
}

// A mounted filesystem keeps its mount point busy, ours or not.
Result<void> changeMountPoint(Settings& settings, const std::string& path) {
  // Looks at the mount point still in the settings, so it must run before setMountPoint replaces
  // it. Even a request for the same path is refused while something is mounted there.
  host::MountState current = TRY(host::mountStatus(settings.mountPoint()));
  if (current.mounted) return fail("unmount cofrix before changing its mount point");
  TRY(settings.setMountPoint(path));
  // Takes the path back from the settings instead of using the argument. A failure here makes
  // runConfig return before it saves, so the unusable mount point is not written by this run.
  return ensureMountPoint(settings.mountPoint());
}

// Which of the two scopes is in force, in words.
std::string describeApprovals(const Settings& settings, Duration unlockFor) {
  // Builds the text from two independent durations. With a run time of one minute and an unlock
  // duration of ten, scope any, it names the approved run first and then "; any program, for the
  // unlock duration (scope: any)". With an unlock duration of zero the scope has no effect, so it
  // is left out.
  const Duration run = settings.sameRunFor();
  std::string text = run == Duration::zero()
                         ? "each open asks"
                         : "the approved run of a program, for " + formatDuration(run);
  if (unlockFor == Duration::zero()) return text;
  return text + (settings.approvalScope() == access::ApprovalScope::kAnyProgram
                     ? "; any program, for the unlock duration (scope: any)"
                     : "; later runs of the approved program, for the unlock duration (scope: program)");
}

}  // namespace

void printReloadNotice(std::ostream& out) {
  out << "Restart cofrix to apply the change:\n"
      << "  cofrix reload\n";
}

Result<void> runConfig(const std::vector<std::string>& args, Streams io) {
  ConfigFlags f = TRY(parseConfigFlags(args, io.err));
  Settings settings = TRY(loadSettings(f.common.configPath));
  // Records that a flag was given, not that a value differs: setting the current value again still
  // saves and prints the reload notice.
  bool changed = !f.unlockFor.empty() || !f.mountPoint.empty() || !f.reprotect.empty() ||
                 f.maxFileSize.has_value() || !f.retention.empty() || !f.sameRunFor.empty() ||
                 !f.approvalScope.empty();
  // Each step that fails returns before save() below. With a good --unlock-for and a bad
  // --retention, this run therefore saves neither. Keep new settings above the save for the same
  // reason.
  if (!f.unlockFor.empty()) TRY(changeUnlockFor(settings, f.unlockFor));
  if (!f.mountPoint.empty()) TRY(changeMountPoint(settings, f.mountPoint));
  // Comparing with "on" is enough, because parseConfigFlags has already refused everything but
  // "on" and "off".
  if (!f.reprotect.empty()) settings.setReprotect(f.reprotect == "on");
  if (f.maxFileSize) TRY(settings.setMaxFileSize(*f.maxFileSize));
  if (!f.retention.empty()) {
    const Duration retention = TRY(parseRetention(f.retention));
    TRY(settings.setRetention(retention));
  }
  if (!f.sameRunFor.empty()) {
    // Follows the rule of changeUnlockFor: zero is valid and means that a repeated access asks
    // again, while a negative value is refused.
    auto d = parseDuration(f.sameRunFor);
    if (!d || *d < Duration::zero()) return fail("invalid --same-run-for value " + quote(f.sameRunFor));
    TRY(settings.setSameRunFor(*d));
  }
  if (!f.approvalScope.empty()) settings.setApprovalScope(*access::parseScope(f.approvalScope));
  if (changed) TRY(settings.save());
  // From here on the values are read back from the settings, so the report shows the state after
  // the changes. Without flags, nothing above has changed or saved anything and the command only
  // displays.
  Duration unlockFor = TRY(settings.unlockDuration());
  io.out << "Config:      " << settings.path() << '\n'
         << "Vault:       " << settings.vault() << '\n'
         << "Mount point: " << settings.mountPoint() << '\n'
         << "Unlock for:  " << formatDuration(unlockFor) << '\n'
         << "Approvals:   " << describeApprovals(settings, unlockFor) << '\n'
         << "Re-protect:  " << (settings.reprotect() ? "on" : "off") << '\n'
         << "Max size:    " << settings.maxFileSize() << " bytes\n"
         << "Retention:   " << describeRetention(settings.retention()) << '\n';
  // The 13 leading spaces match the width of labels such as "Mount point: ", which puts this
  // warning under the values. It appears whenever retention is zero, not just when this run set
  // it.
  if (settings.retention() == Duration::zero())
    io.out << "             a deleted or moved protected link deletes its encrypted file at once, "
              "and replaced versions are not kept\n";
  if (changed) printReloadNotice(io.out);
  return {};
}

}  // namespace cofrix::cli
