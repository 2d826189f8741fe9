// cofrix serve: the long-running service that mounts and serves the vault.
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "access/volume.h"
#include "base/desktop_notification.h"
#include "base/fileio.h"
#include "base/logger.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/temporaries.h"
#include "cli/commands.h"
#include "cli/mount_directories.h"
#include "service/mount_point.h"
#include "service/mount_state.h"
#include "service/service_supervisor.h"
#include "cli/service_identity.h"
#include "cli/settings.h"
#include "cli/signals.h"
#include "cli/update.h"
#include "cli/vault_report.h"
#include "fs/server.h"
#include "host/instance_lock.h"
#include "host/mount_table.h"
#include "links/synchronizer.h"
#include "prompters/prompters.h"
#include "touchid/store.h"
#include "update/state.h"
#include "vault/stale_temporaries.h"

namespace cofrix::cli {
using service::BareMountPoint;
using service::MountInspection;
using service::inspectMount;
using service::kMountWaitLimit;
using service::waitForMountState;

namespace {

// A stop stores what open files hold before the supervisor gives up on it.
static_assert(fs::kStoreAtStopLimit < service::kServeStopLimit);

struct ServeFlags {
  CommonFlags common;
  std::optional<int64_t> maxFileSize;  // nothing: the settings' value
  bool debug = false;
};

Result<ServeFlags> parseServeFlags(const std::vector<std::string>& args, std::ostream& err) {
  ServeFlags f;
  FlagSet flags("serve", err);
  TRY(addCommonFlags(flags, f.common));
  int64_t maxFileSize = 0;
  flags.intFlag(&maxFileSize, "max-file-size", 0,
                "maximum plaintext file size in bytes (default: the one cofrix config shows)");
  flags.boolFlag(&f.debug, "debug", false, "enable verbose FUSE logging");
  TRY(flags.parse(args));
  if (!flags.args().empty()) return fail("usage: cofrix serve [options]");
  if (flags.isSet("max-file-size")) {
    if (maxFileSize < 1) return fail("--max-file-size must be greater than zero");
    f.maxFileSize = maxFileSize;
  }
  return f;
}

// Refuses a mount point in use; clears a dead mount of this program's own.
Result<BareMountPoint> prepareMountPoint(const std::string& mountPoint) {
  MountInspection m = TRY(inspectMount(mountPoint));
  if (m.mounted) {
    if (!m.ours || m.healthy) return fail("mount point " + mountPoint + " is already in use");
    TRY_WRAP(host::unmountPath(mountPoint), "remove unavailable cofrix mount");
    TRY(waitForMountState(mountPoint, false, kMountWaitLimit));
  }
  return BareMountPoint::open(mountPoint);
}

// Only this process writes through the vault now: any temporary file there
// belongs to a write that a crash cut short.
// Beside the settings, only what commands killed a while ago left: another
// command may be saving the settings or the update state right now.
void removeStaleTemporaries(const Settings& settings, Logger& log) {
  auto swept = vault::removeStaleTemporaries(settings.vault());
  if (!swept) {
    log.log("remove stale temporary files: " + swept.error().message());
    return;
  }
  const std::string dir = path::dir(settings.path());
  const SweepRules aged{.olderThan = kStaleAfter};
  for (TemporaryName name : {TemporaryName{kAtomicTempPrefix, ""},
                             TemporaryName{update::kStateTempPrefix, update::kStateTempSuffix}}) {
    if (auto r = sweepTemporaries(dir, name, aged, *swept); !r) swept->failures.push_back(r.error());
  }
  for (const auto& p : swept->removed) log.log("removed stale temporary file " + shownPath(p));
  for (const auto& e : swept->failures) log.log("remove stale temporary file: " + e.message());
}

// fusermount3 mounts only on a directory its user may write, so for that
// moment a program can still create entries under the mount point.
void moveStraysAside(BareMountPoint& bare, Logger& log) {
  auto strays = bare.moveStraysAside();
  if (!strays) {
    log.log("move entries written under the mount point aside: " + strays.error().message());
  } else if (!strays->names.empty()) {
    std::string names;
    for (const auto& n : strays->names) names += (names.empty() ? "" : ", ") + shownPath(n);
    log.log("entries written into the mount point while it was being mounted were moved to " +
            strays->movedTo + ": " + names);
  }
}

// The service starts with what the index holds; the log says what it could not hold.
void reportLeftOut(const std::string& vault, const std::vector<std::string>& keys, Logger& log) {
  const std::vector<std::string> lines = leftOutLines(vault, keys);
  for (size_t i = 0; i < lines.size(); ++i) log.log(i == 0 ? lines[i] : "left out: " + lines[i]);
}

// Beyond the log: a secret that a program's save left in plaintext must
// reach the user where they are.
links::LinkNotifier notifyLinkChange(Logger& log) {
  return [&log](const std::string& hostPath, bool reprotected) {
    const std::string shown = shownPath(hostPath);
    auto shownOk = reprotected
                       ? showDesktopNotification("Cofrix protected a file again",
                                                 shown + " was saved in plaintext by a program; it is "
                                                         "encrypted again and its link is back.")
                       : showDesktopNotification("Cofrix: a protected file is now plaintext",
                                                 shown + " was replaced by a plaintext file. Run: cofrix "
                                                         "encrypt " + shown);
    if (!shownOk) log.log("notify: " + shownOk.error().message());
  };
}

// The access log tells what became of a secret, also when no one opened it.
links::LinkEventSink recordLinkEvent(access::AccessLog& accessLog) {
  return [&accessLog](const links::LinkEvent& e) {
    using Kind = links::LinkEvent::Kind;
    using access::Decision;
    switch (e.kind) {
      case Kind::kMissing:
        return accessLog.record(Decision::kLinkMissing, "keep", e.hostPath, 0);
      case Kind::kBack:  // no longer kept for deletion
        return accessLog.record(Decision::kRestored, "restore", e.hostPath, 0);
      case Kind::kDeleted:
      case Kind::kVersionDeleted:
        return accessLog.record(Decision::kRetentionEnded, "delete", e.hostPath, 0);
      case Kind::kVersionKept:
        return accessLog.record(Decision::kVersionKept, "keep", e.hostPath, 0);
      case Kind::kReprotected:
        return accessLog.record(Decision::kReprotected, "write", e.hostPath, 0);
    }
  };
}

// The request threads each get a malloc arena of their own by default, and
// every arena keeps what its thread once used; a long-lived service that
// does little allocation per request is lighter sharing one.
void shareOneMallocArena() {
#ifdef __GLIBC__
  (void)::mallopt(M_ARENA_MAX, 1);
#endif
}


}  // namespace

Result<void> runServe(const std::vector<std::string>& args, Streams io) {
  ServeFlags f = TRY(parseServeFlags(args, io.err));
  shareOneMallocArena();
  Settings settings = TRY(loadSettings(f.common.configPath));
  TRY(ensureMountDirectories(settings));
  std::string lockDir = path::dir(TRY(defaultSettingsPath()));
  UniqueFd instanceLock = TRY(host::acquireInstanceLock(lockDir));
  Logger log(io.err);
  removeStaleTemporaries(settings, log);
  BareMountPoint bare = TRY(prepareMountPoint(settings.mountPoint()));

  auto source = TRY(newServiceIdentitySource(settings));
  auto [shutdown, cancelShutdown] = Context::withCancel(Context::background());
  CancelOnExit cancelOnReturn(cancelShutdown);
  auto wrapped = prompt::wrapForShutdown(std::move(source), shutdown);
  Duration unlockFor = TRY(settings.unlockDuration());
  access::AccessLog accessLog(access::accessLogPath(settings.path()), &log);
  auto volume = TRY(access::Volume::load(settings.vault(), wrapped,
                                         f.maxFileSize.value_or(settings.maxFileSize()), unlockFor));
  reportLeftOut(settings.vault(), volume->storage().leftOutFiles(), log);
  volume->setApprovalRules(settings.sameRunFor(), settings.approvalScope());
  volume->setLog(&log);
  for (const std::string& note : volume->storage().indexLoadNotes()) log.log(note);
  volume->setAccessLog(&accessLog);
  accessLog.setOwnCommands(&volume->ownCommands());

  TRY(bare.allowMounting());
  auto server = TRY(fs::Server::mount(*volume, settings.mountPoint(), {f.debug, &log}));
  bare.refuseEntries();
  // Before any thread starts: threads inherit the blocked signals, and one
  // that did not block them would take a shutdown signal's default death.
  auto signals = TRY(ShutdownSignals::start([&](int) {
    cancelShutdown();
    if (auto r = server->unmount(); !r) log.log("unmount: " + r.error().message());
  }));
  moveStraysAside(bare, log);
  // A program that passed the permission check just before the mount can
  // finish creating its entry just after it: one more look a moment later.
  std::jthread lateStrays([&] {
    if (!shutdown.waitFor(std::chrono::seconds(1))) moveStraysAside(bare, log);
  });
  std::jthread linkSynchronizer([&] {
    links::LinkSyncOptions options;
    options.reprotect = settings.reprotect();
    options.retention = settings.retention();
    links::runLinkSynchronizer(shutdown, volume->storage(), settings.mountPoint(), &log, options,
                               notifyLinkChange(log), links::kLinkSyncPeriod,
                               recordLinkEvent(accessLog));
  });
  update::UpdateMonitor updateMonitor(shutdown, log, systemClock(), updateMonitorDeps());

  auto served = server->run();
  cancelShutdown();
  linkSynchronizer.join();
  lateStrays.join();
  moveStraysAside(bare, log);
  volume->lock();
  // Leaving stops the signal watch, cancels the shutdown token and releases
  // the instance lock, in that order (the reverse of their making).
  return served;
}

}  // namespace cofrix::cli
