// Installing a verified release. On Linux the asset is the executable
// itself, vouched for by the signed checksum list, and replaces the running
// one in a single rename; on macOS it is a signed installer package that
// the system checks and the macOS Installer applies.
#include <sys/file.h>
#include <sys/utsname.h>

#include <optional>
#include <ranges>
#include <string_view>

#include "base/fileio.h"
#include "base/io.h"
#include "base/path.h"
#include "base/subprocess.h"
#include "base/temporaries.h"
#include "base/text.h"
#include "host/user_paths.h"
#include "service/service.h"
#include "cli/update.h"
#include "update/release_signature.h"

namespace cofrix::cli {
using service::chooseServiceManager;
using host::currentExecutable;
using host::homeDirectory;
using service::systemCommandRunner;

namespace {

#ifdef __APPLE__

// The version is in the name, so the signed list vouches for it too.
std::string packageAsset(const std::string& version) {
  return "Cofrix-" + version + "-macos-universal.pkg";
}
constexpr char kSigningTeam[] = "H6TQ2WN8VD";

// Both streams of a system tool, for its verdict.
Result<std::string> runTool(const std::vector<std::string>& argv, const std::string& what) {
  SubprocessOptions options;
  options.argv = argv;
  auto child = Subprocess::start(Context::background(), std::move(options));
  if (!child) return failWrap(what, child.error());
  auto done = child->wait();
  if (!done) return failWrap(what, done.error());
  std::string output = std::string(trimSpace(done->output + done->error));
  if (!done->success())
    return fail(Error::wrapAround(what + ": ", exitError(argv[0], *done), ": " + output));
  return output;
}

Result<void> verifyMacOSPackage(const std::string& path) {
  std::string signature = TRY(runTool({"/usr/sbin/pkgutil", "--check-signature", path},
                                      "verify installer signature"));
  if (signature.find(kSigningTeam) == std::string::npos)
    return fail("installer is not signed by the expected cofrix Apple team");
  TRY(runTool({"/usr/sbin/spctl", "--assess", "--type", "install", "--verbose=2", path},
              "verify installer with Gatekeeper"));
  return {};
}

Result<void> installPackage(const Context& ctx, const update::Client& client,
                            const update::Release& release, std::ostream& out) {
  const std::string downloads = path::join(TRY(homeDirectory()), "Downloads");
  TRY(makeDirectories(downloads, 0700));
  TemporaryFile tmp = TRY(TemporaryFile::create(downloads, ".Cofrix-update-", 0600, ".pkg"));
  out << "Downloading the signed macOS installer...\n";
  out.flush();
  FdSink sink(tmp.fd());
  TRY(client.download(ctx, release.checksums, packageAsset(release.version), sink));
  TRY(verifyMacOSPackage(tmp.path()));
  const std::string package = path::join(downloads, "Cofrix-" + release.version + ".pkg");
  TRY(tmp.replace(package));
  SubprocessOptions options;
  options.argv = {"/usr/bin/open", package};
  auto opener = Subprocess::start(Context::background(), std::move(options));
  if (!opener) return failWrap("open macOS Installer", opener.error());
  opener->release();
  out << "Verified Cofrix " << release.version << " and opened macOS Installer.\n"
      << "Installer will reload the cofrix service after the upgrade.\n";
  return {};
}

#else

// The version is in the name: the signed list of an older release names
// its own version, so it cannot pass for the one announced.
std::string linuxAsset(const std::string& version) {
  struct utsname u {};
  ::uname(&u);
  return "cofrix-" + version + "-linux-" + u.machine;
}

// The signed checksum list is what vouches for the executable.
Result<void> verifyChecksums(const Context& ctx, const update::Client& client,
                             const update::Release& release) {
  const std::string key = updateReleaseKey();
  if (key.empty())
    return fail("this build has no release key to verify updates with; set COFRIX_UPDATE_KEY to "
                "the cofrix release public key");
  auto signature = client.getBounded(ctx, update::kSignatureRef, client.limits.signature);
  if (!signature) return failWrap("read the signature of the release checksums", signature.error());
  TRY_WRAP(update::verifyReleaseSignature(key, release.checksumText, *signature),
           "verify release checksums");
  return {};
}

constexpr char kUpdateTempPrefix[] = ".cofrix-update-";

// What killed updates left beside the executable; a running update holds an
// flock on its own file, so that file is never taken.
void removeStaleUpdates(const std::string& executable, std::ostream& out) {
  SweptTemporaries swept;
  (void)sweepTemporaries(path::dir(executable), {kUpdateTempPrefix, ""},
                         {.olderThan = kStaleAfter, .unlockedOnly = true}, swept);
  for (const auto& p : swept.removed) out << "Removed " << p << ", left by an interrupted update\n";
}

Result<TemporaryFile> temporaryBeside(const std::string& executable) {
  auto tmp = TemporaryFile::create(path::dir(executable), kUpdateTempPrefix, 0755);
  if (tmp) {
    // Held until the process ends: the mark of a running update.
    (void)::flock(tmp->fd(), LOCK_EX | LOCK_NB);
    return tmp;
  }
  return fail(Error::wrapAround("cannot replace " + executable + ": ", tmp.error(),
                                "; run cofrix update as the user who installed it, or install "
                                "the new release where cofrix was installed from"));
}

Result<void> reloadInstalledService(const std::string& executable, std::ostream& out) {
  auto manager = TRY(chooseServiceManager(systemCommandRunner()));
  if (!TRY(manager->queryService()).installed) return {};
  out << "Reloading the cofrix service...\n";
  out.flush();
  // The new executable does the reload, so the service comes back as it.
  SubprocessOptions options;
  options.argv = {executable, "reload"};
  options.output = options.error = SubprocessOptions::Output::Inherit;
  auto done = runSubprocess(Context::background(), std::move(options));
  if (!done) return failWrap("reload the cofrix service", done.error());
  return {};
}

// The Debian package that installed `executable`, if one did.
std::optional<std::string> owningPackage(const Context& ctx, const std::string& executable) {
  SubprocessOptions options;
  options.argv = {"dpkg-query", "--search", executable};
  options.error = SubprocessOptions::Output::Discard;
  auto found = runSubprocess(ctx, std::move(options));
  // No dpkg, or a path it does not know: nobody else owns the program.
  if (!found || !found->success()) return std::nullopt;
  // "package: path" per line; a diversion's lines name no package this way.
  const std::string suffix = ": " + executable;
  for (const auto part : std::views::split(found->output, '\n')) {
    const std::string_view line(part.begin(), part.end());
    if (line.ends_with(suffix) && line.size() > suffix.size())
      return std::string(line.substr(0, line.size() - suffix.size()));
  }
  return std::nullopt;
}

Result<void> installExecutable(const Context& ctx, const update::Client& client,
                               const update::Release& release, std::ostream& out) {
  const std::string executable = TRY(currentExecutable());
  const std::string asset = linuxAsset(release.version);
  if (!release.checksums.contains(asset))
    return fail("checksum for " + asset + " is unavailable");
  TRY(verifyChecksums(ctx, client, release));
  removeStaleUpdates(executable, out);
  TemporaryFile tmp = TRY(temporaryBeside(executable));
  out << "Downloading " << asset << "...\n";
  out.flush();
  FdSink sink(tmp.fd());
  TRY(client.download(ctx, release.checksums, asset, sink));
  TRY_WRAP(tmp.replace(executable), "install " + executable);
  out << "Installed cofrix " << release.version << " at " << executable << "\n";
  return reloadInstalledService(executable, out);
}

#endif

}  // namespace

Result<void> ensureSelfManaged(const Context& ctx) {
#ifdef __APPLE__
  (void)ctx;
#else
  // The package manager owns a packaged program: replaced behind its back,
  // the next upgrade or removal would fail on it or undo the update.
  const std::string executable = TRY(currentExecutable());
  if (auto package = owningPackage(ctx, executable)) {
    return fail(actionableError({
        executable + " belongs to the Debian package " + *package +
            "; update it through the package manager instead",
        "  (apt install ./cofrix_<version>_<arch>.deb of a newer release; "
        "\"cofrix update --check\" tells whether there is one)",
    }));
  }
#endif
  return {};
}

Result<void> installPlatformUpdate(const Context& ctx, const update::Client& client,
                                   const update::Release& release, std::ostream& out) {
#ifdef __APPLE__
  return installPackage(ctx, client, release, out);
#else
  return installExecutable(ctx, client, release, out);
#endif
}

}  // namespace cofrix::cli
