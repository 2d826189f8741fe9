/*
 * Finds out whether FUSE and a passphrase prompt can be used on this system, and gives each answer
 * as a name, a ready flag and a detail text. The platform functions choose their branch at compile
 * time. For FUSE, and on Linux for the prompt's parameterized variant, the decision sits in
 * functions that take the facts as arguments, so it can be exercised without the real system.
 * requirePlatformFUSE turns a negative answer into an error, while printCapability shows either
 * answer as a report line.
 */
#include "cli/capability.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/subprocess.h"
#include "cli/common.h"
#include "cli/report_line.h"
#include "prompters/dialog_choice.h"

namespace cofrix::cli {
Capability mountHelperCapability(const std::vector<std::string>& candidates) {
  // The first match ends the search. stat follows symbolic links, so a link to a helper counts.
  // The mask 0111 accepts an execute bit of the owner, the group or others: mode 0755 passes, 0644
  // does not.
  for (const auto& p : candidates) {
    struct stat st {};
    if (stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111))
      return {"macFUSE", true, "mount helper available"};
  }
  return {"macFUSE", false, "not installed or its mount helper is unavailable"};
}

Capability linuxFUSECapability(const std::string& device, bool root, bool haveFusermount) {
  // Opening for reading and writing tests presence and permission in one step. The descriptor is
  // closed again at once, as only the outcome matters.
  int fd = open(device.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    // Saved first, because building the strings below may change errno.
    int e = errno;
    // A device that is there but closed to this user is not a missing package.
    const std::string advice =
        e == EACCES || e == EPERM
            ? " (the device is not open to this user: on desktop distributions it is mode "
              "0666; ask the administrator to restore that, for example with \"chmod 0666 " +
                  device + "\")"
            : " (install the Debian package fuse3)";
    return {"FUSE", false, "cannot open " + device + ": " + Error::fromErrno(e).message() + advice};
  }
  close(fd);
  // Reached only once the device has opened, so a device problem is reported ahead of a missing
  // helper. Root passes without fusermount3.
  if (!root && !haveFusermount)
    return {"FUSE", false, "fusermount3 is not installed (install the Debian package fuse3)"};
  return {"FUSE", true, root ? "kernel FUSE available" : "kernel FUSE and fusermount3 available"};
}

Capability linuxPromptCapability(const std::string& askpass, bool haveZenity, bool graphical) {
  // Only whether zenity is there matters to the choice, not where.
  auto choice = prompt::chooseDialog(askpass, graphical,
                                     haveZenity ? std::optional<std::string>("zenity") : std::nullopt);
  // The detail text is passed on in both cases, so it also has to explain why there is no dialog.
  return {"Prompt", choice.program != prompt::DialogChoice::Program::kNone, choice.detail};
}

Capability platformFUSECapability() {
#ifdef __APPLE__
  return mountHelperCapability({"/Library/Filesystems/macfuse.fs/Contents/Resources/mount_macfuse",
                                "/Library/Filesystems/osxfuse.fs/Contents/Resources/mount_osxfuse"});
#else
  // The effective user decides, so a run under sudo counts as root and does not need fusermount3.
  return linuxFUSECapability("/dev/fuse", geteuid() == 0, lookPath("fusermount3").has_value());
#endif
}

Capability platformPromptCapability() {
#ifdef __APPLE__
  struct stat st {};
  if (stat("/usr/bin/osascript", &st) == 0)
    return {"Prompt", true, "Touch ID when configured, otherwise a macOS password dialog"};
  return {"Prompt", false, "the macOS dialog service is unavailable"};
#else
  auto choice = prompt::chooseDialogHere();
  return {"Prompt", choice.program != prompt::DialogChoice::Program::kNone, choice.detail};
#endif
}

Result<void> requirePlatformFUSE() {
  // Probes afresh on each call. The detail of the failed probe is dropped in favour of the steps
  // below.
  if (platformFUSECapability().ready) return {};
#ifdef __APPLE__
  return fail(actionableError({"macFUSE is required before cofrix can mount its filesystem",
                               "start the guided setup with:", "  cofrix setup", "then retry:",
                               "  cofrix mount"}));
#else
  return fail(actionableError({"FUSE is required before cofrix can mount its filesystem",
                               "install it with:", "  sudo apt-get install fuse3", "then retry:",
                               "  cofrix mount"}));
#endif
}

void printCapability(std::ostream& out, const Capability& c) {
  printReportLine(out, c.name + ":", withDetail(c.ready ? "ready" : "action required", c.detail));
}

}  // namespace cofrix::cli
