// cofrix init: the settings file and a new vault.
#include <sys/stat.h>

#include <cerrno>

#include "base/fileio.h"
#include "cli/commands.h"
#include "service/mount_point.h"
#include "cli/settings.h"
#include "prompters/prompters.h"
#include "touchid/identity.h"
#include "vault/config.h"

namespace cofrix::cli {
using service::ensureMountPoint;

namespace {

struct InitFlags {
  CommonFlags common;
  PromptFlags prompt;
  std::string vault, mountPoint;
  // Zero asks for authorization at every open.
  Duration unlockFor{};
  bool noTouchID = false;
};

Result<InitFlags> parseInitFlags(const std::vector<std::string>& args, std::ostream& err) {
  InitFlags f;
  FlagSet flags("init", err);
  TRY(addCommonFlags(flags, f.common));
  addPromptFlags(flags, f.prompt);
  // The defaults are worked out before the arguments are read, so failing to find one ends the
  // command even when the user names both directories.
  flags.stringFlag(&f.vault, "vault", TRY(defaultConfigEntry("vault")),
                   "directory that stores encrypted data");
  flags.stringFlag(&f.mountPoint, "mount-point", TRY(defaultConfigEntry("mnt")),
                   "directory where cofrix is mounted");
  flags.durationFlag(&f.unlockFor, "unlock-for", Duration::zero(), "per-file authorization duration");
  flags.boolFlag(&f.noTouchID, "no-touchid", false, "disable the default Touch ID setup on macOS");
  TRY(flags.parse(args));
  if (!flags.args().empty()) return fail("usage: cofrix init [options]");
  return f;
}

Result<void> refuseExistingSettings(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link at this path also counts as existing
  // settings. Any failure other than a missing file stops init, since it leaves open whether
  // settings are there.
  if (::lstat(path.c_str(), &st) == 0) return fail("cofrix is already initialized at " + path);
  if (errno != ENOENT) return failErrno("lstat " + path);
  return {};
}

Result<touchid::InitOutcome> initVolumeWithPlatformDefaults(const Context& ctx,
                                                            const std::string& vault,
                                                            prompt::Prompter& prompter,
                                                            bool noTouchID) {
  if (noTouchID) {
    TRY(vault::initVolume(ctx, vault, prompter));
    return touchid::InitOutcome{};
  }
  return touchid::initVolumePreferTouchID(ctx, vault, prompter);
}

void report(const Settings& settings, const touchid::InitOutcome& outcome, Duration unlockFor,
            Streams io) {
  // The warning goes to the error stream and the run still counts as a success, since the
  // passphrase remains as the way to authorize.
  if (outcome.warning) {
    io.err << "Warning: Touch ID was not enabled: " << outcome.warning->message() << '\n'
           << "cofrix will use the volume passphrase for authorization.\n";
  }
  io.out << "Initialized cofrix\n"
         << "Config:      " << settings.path() << '\n'
         << "Vault:       " << settings.vault() << '\n'
         << "Mount point: " << settings.mountPoint() << '\n';
  // A duration takes precedence in the summary: with --unlock-for set, the Touch ID and passphrase
  // lines are both skipped.
  if (unlockFor != Duration::zero()) {
    io.out << "Per-file authorization: " << formatDuration(unlockFor) << '\n';
  } else if (outcome.touchIDEnabled) {
    io.out << "Authorization: Touch ID required for every file open\n";
  } else {
    io.out << "Authorization: passphrase required for every file open\n";
  }
  io.out << "Run \"cofrix mount\" to start the filesystem.\n";
}

}  // namespace

Result<void> runInit(const std::vector<std::string>& args, Streams io) {
  InitFlags f = TRY(parseInitFlags(args, io.err));
  // Runs before the prompter exists, so nobody is asked for a passphrase when a settings file is
  // already there.
  TRY(refuseExistingSettings(f.common.configPath));
  auto prompter = TRY(prompt::newPrompter(f.prompt.mode, f.prompt.pinentry));
  Settings settings =
      TRY(Settings::create(f.common.configPath, f.vault, f.mountPoint, f.unlockFor));
  // Nothing has been written up to here.
  auto outcome = TRY(initVolumeWithPlatformDefaults(Context::background(), settings.vault(),
                                                    *prompter, f.noTouchID));
  // Has to precede save(), or the file would not record whether Touch ID was set up.
  settings.setTouchID(outcome.touchIDEnabled);
  TRY_WRAP(ensureMountPoint(settings.mountPoint()), "create mount point");
  // Saved last: the settings file is what marks cofrix as initialized, so after a failure in any
  // earlier step the check at the top still lets init run again.
  TRY_WRAP(settings.save(), "save settings");
  report(settings, outcome, f.unlockFor, io);
  return {};
}

}  // namespace cofrix::cli
