// cofrix setup: the first step of an installation. Checks for FUSE and
// either explains how to get it or names the commands that come next.
#include <sys/stat.h>

#include <cerrno>
#include "base/graphical_session.h"
#include "base/subprocess.h"
#include "cli/capability.h"
#include "cli/commands.h"
#include "cli/settings.h"
#include "cli/setup.h"

namespace cofrix::cli {
namespace {

#ifdef __APPLE__
constexpr char kFUSEPage[] = "https://macfuse.github.io/";
constexpr char kOpener[] = "/usr/bin/open";
constexpr char kOpenedText[] = "Opened the official macFUSE download page.\n";
constexpr char kOpenFailure[] = "open the macFUSE download page";

// The text stops at "then run:", so the caller must print the commands right after it. The same
// holds for the other platform's guide.
void printGuide(std::ostream& out) {
  out << "Install the latest signed macFUSE package from:\n"
      << "  " << kFUSEPage << "\n"
      << "\n"
      << "Complete any approval requested by macOS, restart if requested, then run:\n";
}

bool canOpenBrowser() { return true; }
#else
constexpr char kFUSEPage[] = "https://github.com/libfuse/libfuse";
constexpr char kOpener[] = "xdg-open";
constexpr char kOpenedText[] = "Opened the libfuse project page.\n";
constexpr char kOpenFailure[] = "open the libfuse project page";

void printGuide(std::ostream& out) {
  out << "Install FUSE 3 (the packages fuse3 and libfuse3-3) from your distribution:\n";
  // Named only where apt-get is found; elsewhere the package names above have to do.
  if (lookPath("apt-get")) out << "  sudo apt-get install fuse3 libfuse3-3\n";
  out << "FUSE is developed by the libfuse project:\n"
      << "  " << kFUSEPage << "\n"
      << "\n"
      << "Then run:\n";
}

bool canOpenBrowser() { return inGraphicalSession(); }
#endif

// Started and left running: the browser outlives this command.
Result<void> openPage() {
  SubprocessOptions options;
  options.argv = {kOpener, kFUSEPage};
  // The opener's own messages are dropped so that they do not mix with the guide on the terminal.
  options.output = SubprocessOptions::Output::Discard;
  options.error = SubprocessOptions::Output::Discard;
  auto child = Subprocess::start(Context::background(), std::move(options));
  if (!child) return failWrap(kOpenFailure, child.error());
  // Gives up the child before its handle goes out of scope. Success therefore means that the
  // opener started, not that a page appeared.
  child->release();
  return {};
}

Result<bool> settingsExist(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link at the path counts as existing
  // settings. An error other than ENOENT is reported rather than taken for absence.
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return failErrno("lstat " + path);
}

}  // namespace

Result<void> guidePlatformFUSESetup(std::ostream& out, bool openBrowser) {
  printGuide(out);
  out << "  cofrix doctor\n"
      << "  cofrix mount\n";
  // Having no browser to open is no failure, since the printed guide is enough. It is printed
  // first, so the user has it even when openPage fails.
  if (!openBrowser || !canOpenBrowser()) return {};
  TRY(openPage());
  out << kOpenedText;
  return {};
}

Result<void> runSetupWith(const std::vector<std::string>& args, Streams io,
                          const Capability& fuse) {
  bool noOpen = false;
  FlagSet flags("setup", io.err);
  flags.boolFlag(&noOpen, "no-open", false, "print setup instructions without opening a browser");
  TRY(flags.parse(args));
  if (!flags.args().empty()) return fail("usage: cofrix setup [options]");
  printCapability(io.out, fuse);
  // Missing FUSE is not itself an error: the command succeeds once the guide is printed, unless
  // opening the page fails.
  if (!fuse.ready) return guidePlatformFUSESetup(io.out, !noOpen);
  io.out << "Continue with:\n";
  std::string settingsPath = TRY(defaultSettingsPath());
  // Init is suggested only when nothing exists at the default settings path.
  if (!TRY(settingsExist(settingsPath))) io.out << "  cofrix init\n";
  io.out << "  cofrix mount\n";
  return {};
}

Result<void> runSetup(const std::vector<std::string>& args, Streams io) {
  return runSetupWith(args, io, platformFUSECapability());
}

}  // namespace cofrix::cli
