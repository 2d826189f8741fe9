#include "cli/capability.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/subprocess.h"
#include "cli/common.h"

namespace cofrix::cli {
namespace {

bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

}  // namespace

Capability mountHelperCapability(const std::vector<std::string>& candidates) {
  for (const auto& p : candidates) {
    struct stat st {};
    if (stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111))
      return {"macFUSE", true, "mount helper available"};
  }
  return {"macFUSE", false, "not installed or its mount helper is unavailable"};
}

Capability linuxFUSECapability(const std::string& device, bool root, bool haveFusermount) {
  int fd = open(device.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    return {"FUSE", false,
            "cannot open " + device + ": " + Error::fromErrno(e).message() +
                " (install the Debian package fuse3)"};
  }
  close(fd);
  if (!root && !haveFusermount)
    return {"FUSE", false, "fusermount3 is not installed (install the Debian package fuse3)"};
  return {"FUSE", true, root ? "kernel FUSE available" : "kernel FUSE and fusermount3 available"};
}

Capability linuxPromptCapability(const std::string& askpass, bool haveZenity, bool graphical) {
  if (!askpass.empty()) {
    auto path = lookPath(askpass);
    if (path && access(path->c_str(), X_OK) == 0)
      return {"Prompt", true, "passphrase dialog through $COFRIX_ASKPASS"};
    return {"Prompt", false, "$COFRIX_ASKPASS names " + askpass + ", which is not executable"};
  }
  if (haveZenity && graphical) return {"Prompt", true, "passphrase dialog through zenity"};
  if (haveZenity)
    return {"Prompt", false, "zenity needs a graphical session; or set COFRIX_ASKPASS"};
  return {"Prompt", false,
          "no passphrase dialog: install the Debian package zenity or set COFRIX_ASKPASS"};
}

Capability platformFUSECapability() {
#ifdef __APPLE__
  return mountHelperCapability({"/Library/Filesystems/macfuse.fs/Contents/Resources/mount_macfuse",
                                "/Library/Filesystems/osxfuse.fs/Contents/Resources/mount_osxfuse"});
#else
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
  const char* askpass = std::getenv("COFRIX_ASKPASS");
  return linuxPromptCapability(askpass ? askpass : "", lookPath("zenity").has_value(),
                               envSet("DISPLAY") || envSet("WAYLAND_DISPLAY"));
#endif
}

Result<void> requirePlatformFUSE() {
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
  std::string name = c.name + ":";
  if (name.size() < 14) name.resize(14, ' ');
  out << name << ' ' << (c.ready ? "ready" : "action required");
  if (!c.detail.empty()) out << " \u2014 " << c.detail;
  out << '\n';
}

}  // namespace cofrix::cli
