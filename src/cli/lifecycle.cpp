// mount, unmount, reload and status: the service through its manager, the
// mount through the mount table.
#include "cli/lifecycle.h"

#include <filesystem>
#include <memory>

#include "base/directory.h"
#include "base/path.h"
#include "base/quote.h"
#include "cli/capability.h"
#include "cli/commands.h"
#include "cli/common.h"
#include "cli/log.h"
#include "cli/mount_directories.h"
#include "host/user_paths.h"
#include "service/mount_state.h"
#include "service/service.h"
#include "service/service_supervisor.h"
#include "cli/settings.h"
#include "cli/vault_report.h"
#include "host/mount_table.h"
#include "host/paths.h"
#include "links/link_health.h"
#include "vault/index_room.h"
#include "vault/metadata.h"
#include "vault/metadata_journal.h"

namespace cofrix::cli {
using service::MountInspection;
using service::ServiceManager;
using service::ServiceState;
using service::chooseServiceManager;
using host::currentExecutable;
using service::describeServiceState;
using service::inspectMount;
using service::kMountWaitLimit;
using service::lastServiceLogLine;
using service::serviceLogHint;
using service::systemCommandRunner;
using service::waitForMountState;

namespace {

// Mounting over a directory hides what it holds, so files already there would seem to vanish.
Result<void> requireEmptyDirectory(const std::string& dir) {
  if (!TRY(isEmptyDirectory(dir))) return fail("mount point " + dir + " is not empty");
  return {};
}

Error occupied(const std::string& mountPoint) {
  return Error(mountPoint + " is mounted by another filesystem");
}

// The flags, the settings, the service manager and both states.
struct Situation {
  Settings settings;
  std::unique_ptr<ServiceManager> service;
  // Both states are a snapshot from look(). Stopping the service does not update them, so later
  // checks of loaded or mounted tell how things stood when the command began.
  ServiceState state;
  MountInspection mount;
};

Result<Situation> look(const std::string& command, const std::vector<std::string>& args,
                       Streams io, bool ensureDirectories) {
  std::string configPath = TRY(parseCommonOnlyFlags(command, args, io.err));
  Settings settings = TRY(loadSettings(configPath));
  // Checked before directories are created, so that a mount that cannot work leaves none behind.
  if (command == "mount") TRY(requirePlatformFUSE());
  if (ensureDirectories) TRY(ensureMountDirectories(settings));
  // Moves the settings away, so everything below reads s.settings. The two states start empty and
  // are filled in next, the service first.
  Situation s{std::move(settings), TRY(chooseServiceManager(systemCommandRunner())), {}, {}};
  s.state = TRY(s.service->queryService());
  auto mount = inspectMount(s.settings.mountPoint());
  if (!mount) return fail(mount.error());
  s.mount = *mount;
  return s;
}

// Success is never reported while a service would serve again.
Result<void> requireServiceStopped(ServiceManager& service, const std::string& settingsPath) {
  // Asks the manager again, because the caller's snapshot still describes the service before it
  // was stopped. A query that fails also stops the command.
  if (!TRY(service.queryService()).loaded) return {};
  return fail("the cofrix service is still running; see the service log " +
              serviceLogHint(settingsPath));
}

Result<void> startAndWait(Situation& s) {
  std::string executable = TRY(currentExecutable());
  // Measured before the start, so that a reason logged by an earlier run is not taken for this
  // one's.
  const uint64_t logged = service::serviceLogLength(s.settings.path());
  TRY(s.service->installAndStartService(executable, s.settings.path()));
  // A failed wait has two readings. If the service logged a line of its own since the start, that
  // line is given as the reason; if not, the advice covers an approval or passphrase prompt that
  // may be pending.
  if (auto r = waitForMountState(s.settings.mountPoint(), true, kMountWaitLimit); !r) {
    // A service that said why it stopped is not waiting for a dialog.
    if (auto why = service::serviceOwnLogLineSince(s.settings.path(), logged); !why.empty())
      return fail(actionableError({r.error().message(), "the cofrix service stopped: " + why,
                                   "service log: " + serviceLogHint(s.settings.path())}));
    return fail(notReadyAdvice(r.error(), s.settings.path()));
  }
  return {};
}

}  // namespace

Error notReadyAdvice(const Error& waitError, const std::string& settingsPath) {
#ifdef __APPLE__
  const char* ready = "macFUSE is installed but the filesystem did not become ready";
  const char* action = "complete any approval requested in System Settings and restart macOS if requested";
#else
  const char* ready = "FUSE is installed but the filesystem did not become ready";
  const char* action =
      "check that the service can ask for the passphrase (COFRIX_ASKPASS, or zenity in a "
      "graphical session)";
#endif
  return actionableError({waitError.message(), ready, action, "then verify and retry with:",
                          "  cofrix doctor", "  cofrix mount",
                          "service log: " + serviceLogHint(settingsPath)});
}

Result<void> requireHealthyMount(const std::string& mountPoint) {
  auto m = inspectMount(mountPoint);
  if (!m) return failWrap("inspect cofrix mount", m.error());
  // The answers are tried in this order: no mount, a healthy one, ours with a failing listing, and
  // what remains belongs to another filesystem. Only the second lets the command go on.
  if (!m->mounted)
    return fail(actionableError(
        {"cofrix is not mounted", "start it with:", "  cofrix mount", "then retry the command"}));
  if (m->healthy) return {};
  if (m->ours)
    return fail(Error::wrapAround("the cofrix mount at " + mountPoint + " is unavailable: ",
                                  m->listingError.value_or(Error("listing failed")),
                                  "\nrecover it with:\n  cofrix reload\nthen retry the command"));
  return fail(occupied(mountPoint));
}

Result<bool> pathsOverlap(const std::string& directory, const std::string& path) {
  // The directory is resolved whole, but of the path only its parent is, with the last name put
  // back on. A file that is itself a symbolic link is therefore judged by where it lies, not where
  // it points.
  std::string dir = TRY(host::resolvePath(directory));
  std::filesystem::path p = std::filesystem::path(path).lexically_normal();
  // A trailing slash leaves no last name: /a/b/ is cut to /a/b here, so that b is the name put
  // back below.
  if (p.has_filename() == false) p = p.parent_path();
  std::string parent = TRY(host::resolvePath(p.parent_path().empty() ? "." : p.parent_path().string()));
  return host::pathWithin(dir, (std::filesystem::path(parent) / p.filename()).string());
}

Result<void> runMount(const std::vector<std::string>& args, Streams io) {
  Situation s = TRY(look("mount", args, io, true));
  const std::string& mp = s.settings.mountPoint();
  if (s.mount.mounted) {
    if (!s.mount.ours) return fail(occupied(mp));
    // Mounting twice is no error, but it takes all three: a mount that answers, an installed
    // definition and a loaded service.
    if (s.mount.healthy && s.state.installed && s.state.loaded) {
      io.out << "cofrix is already mounted at " << mp << '\n';
      return {};
    }
    // A healthy mount is left in place and the user is sent to reload; only one that no longer
    // answers is removed here.
    if (s.mount.healthy)
      return fail(actionableError({"cofrix is mounted outside its supervised service",
                                   "recover it with:", "  cofrix reload"}));
    if (auto r = host::unmountPath(mp); !r)
      return failWrap("remove unavailable cofrix mount at " + mp, r.error());
    TRY(waitForMountState(mp, false, kMountWaitLimit));
  }
  // Has to follow the removal above, because until then the path leads into the dead mount and not
  // to the directory beneath it.
  TRY(requireEmptyDirectory(mp));
  if (auto started = startAndWait(s); !started) {
    // Nothing this mount installed stays behind to restart in vain.
    if (!s.state.installed) {
      // Only a service that was not installed before is removed. If the removal fails too, both
      // errors are returned, the start's first.
      if (auto removed = s.service->stopAndRemoveService(); !removed)
        return fail(Error::join({started.error(), Error::wrap("remove the service", removed.error())}));
    }
    return started;
  }
  io.out << "Mounted cofrix at " << mp << '\n'
         << "The service will start automatically after login.\n";
  return {};
}

Result<void> runUnmount(const std::vector<std::string>& args, Streams io) {
  Situation s = TRY(look("unmount", args, io, false));
  const std::string& mp = s.settings.mountPoint();
  // Tested before the service is touched, so a foreign mount at this path is not unmounted and the
  // service keeps its state.
  if (s.mount.mounted && !s.mount.ours) return fail(occupied(mp));
  // A service runs whatever became of its definition file.
  if (!s.state.installed && !s.state.loaded) {
    if (!s.mount.mounted) {
      io.out << "cofrix is not mounted\n";
      return {};
    }
    if (auto r = host::unmountPath(mp); !r) return failWrap("unmount cofrix at " + mp, r.error());
    TRY(waitForMountState(mp, false, kMountWaitLimit));
    io.out << "Unmounted cofrix\n";
    return {};
  }
  TRY(s.service->stopAndRemoveService());
  TRY(requireServiceStopped(*s.service, s.settings.path()));
  if (s.mount.mounted) {
    // With no service behind it, nothing else will unmount it.
    if (!s.state.loaded) {
      if (auto r = host::unmountPath(mp); !r) return failWrap("remove orphaned cofrix mount", r.error());
    }
    // A service stopped a moment ago gets this long to take its mount down by itself. A mount that
    // remains is unmounted here and given the same time again, so the command can wait twice the
    // limit; a second failure reports both errors.
    if (auto first = waitForMountState(mp, false, kMountWaitLimit); !first) {
      if (auto r = host::unmountPath(mp); !r)
        return fail(Error::join({first.error(), Error::wrap("force unmount cofrix", r.error())}));
      if (auto second = waitForMountState(mp, false, kMountWaitLimit); !second)
        return fail(Error::join({first.error(), second.error()}));
    }
  }
  io.out << "Unmounted cofrix and disabled automatic startup\n";
  return {};
}

Result<void> runReload(const std::vector<std::string>& args, Streams io) {
  Situation s = TRY(look("reload", args, io, true));
  const std::string& mp = s.settings.mountPoint();
  if (s.mount.mounted && !s.mount.ours) return fail(occupied(mp));
  if (s.state.loaded) {
    if (auto r = s.service->stopService(); !r) return failWrap("stop cofrix service", r.error());
    TRY(requireServiceStopped(*s.service, s.settings.path()));
  }
  if (s.mount.mounted) {
    // Set when the mount will not go by itself: either no service was loaded to end it, or the
    // stopped one left it up past the limit. It leads the error if the forced unmount fails too.
    std::optional<Error> cause;
    if (!s.state.loaded) {
      cause = Error("orphaned cofrix mount");
    } else if (auto w = waitForMountState(mp, false, kMountWaitLimit); !w) {
      cause = w.error();
    }
    if (cause) {
      if (auto r = host::unmountPath(mp); !r)
        return fail(Error::join({*cause, Error::wrap("force unmount cofrix", r.error())}));
      if (auto w = waitForMountState(mp, false, kMountWaitLimit); !w)
        return fail(Error::join({*cause, w.error()}));
    }
  }
  // With neither a service nor a mount at the start, both blocks above are skipped and reload is a
  // plain start.
  TRY(startAndWait(s));
  io.out << "Reloaded cofrix at " << mp << '\n';
  return {};
}

namespace {

// The protected files, when there are any, and each recorded path that
// needs the user.
void printProtectedFiles(std::ostream& out, const Settings& settings, bool served) {
  auto index = vault::readMetadata(settings.vault());
  // An unreadable index becomes a line of the report and not a failure, so the rest of status
  // still prints.
  if (!index) {
    out << "Protected:   unknown (" << index.error().message() << ")\n";
    return;
  }
  const size_t count = links::countProtectedFiles(*index);
  const std::vector<std::string> unlinked = links::unlinkedFiles(*index);
  const auto leftOut = vault::unindexedFiles(settings.vault(), *index);
  // Silence is kept for a vault with nothing to tell. A failed search for left-out files is no
  // such case: it falls through and is printed as unknown.
  if (count == 0 && unlinked.empty() && index->kept.empty() && leftOut && leftOut->empty()) return;
  out << "Protected:   " << count << (count == 1 ? " file" : " files");
  if (!served) out << ", unavailable until \"cofrix mount\"";
  out << '\n';
  for (const links::LinkTrouble& t :
       links::findLinkTrouble(*index, settings.mountPoint(), settings.retention()))
    out << "Attention:   " << shownPath(t.hostPath) << ": " << t.problem << '\n';
  for (const std::string& line : unlinkedAdvice(unlinked)) out << "Unlinked:    " << line << '\n';
  if (!index->kept.empty())
    out << "Kept:        " << keptVersionsLine(index->kept.size()) << '\n';
  out << "Index:       " << indexUseLine(vault::encodedSizeBound(*index)) << '\n';
  if (!leftOut) out << "Left out:    unknown (" << leftOut.error().message() << ")\n";
  for (const std::string& line : leftOut ? leftOutLines(settings.vault(), *leftOut)
                                         : std::vector<std::string>{})
    out << "Left out:    " << line << '\n';
}

}  // namespace

Result<void> runStatus(const std::vector<std::string>& args, Streams io) {
  Situation s = TRY(look("status", args, io, false));
  std::string service = describeServiceState(s.state);
  // A restarting service gets its last log line added, as the state alone does not say why it
  // ended.
  if (s.state.restarting) {
    if (auto why = lastServiceLogLine(s.settings.path()); !why.empty()) service += "; last logged: " + why;
  }
  // The most specific answer comes first: a healthy mount is also a mounted one, so testing
  // mounted first would show it as occupied.
  const char* filesystem = s.mount.healthy  ? "mounted"
                           : s.mount.ours   ? "unavailable"
                           : s.mount.mounted ? "occupied by another filesystem"
                                             : "not mounted";
  io.out << "Service:     " << service << '\n'
         << "Filesystem:  " << filesystem << '\n'
         << "Mount point: " << s.settings.mountPoint() << '\n'
         << "Vault:       " << s.settings.vault() << '\n';
  printProtectedFiles(io.out, s.settings, s.mount.healthy);
  for (const std::string& kept : vault::describeKeptJournals(s.settings.vault()))
    io.out << "Journal:     " << kept << '\n';
  if (auto refusals = recentRefusalsLine(s.settings.path()); !refusals.empty()) {
    io.out << refusals << '\n';
  }
  return {};
}

Result<void> runSuperviseCommand(const std::vector<std::string>& args, Streams io) {
  std::string given = TRY(parseCommonOnlyFlags(std::string(service::kSuperviseCommand), args, io.err));
  // Made absolute, so that the path no longer depends on the directory the process was started in.
  // The settings are not loaded here.
  return service::runSupervisor(TRY(path::absolute(given)), io.err);
}

}  // namespace cofrix::cli
