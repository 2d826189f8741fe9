#include "links/moved_link.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "base/fileio.h"
#include "base/path.h"
#include "host/paths.h"
#include "links/synchronizer.h"

namespace cofrix::links {
namespace {

enum class Kind { kMissing, kRegular, kOther };

Kind kindAt(const std::string& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return errno == ENOENT ? Kind::kMissing : Kind::kOther;
  return S_ISREG(st.st_mode) ? Kind::kRegular : Kind::kOther;
}

ImportResult failed(const std::string& mountPath, Error e) {
  return {mountPath, false, false, false, {}, std::move(e)};
}

}  // namespace

std::optional<ImportResult> adoptMovedLink(const std::string& source, const std::string& mountPoint,
                                           const std::string& mountPath) {
  auto link = host::inspectProtectedLink(source);
  if (!link || !link->isLink) return std::nullopt;
  const std::string& old = link->target;
  const std::string mount = path::clean(mountPoint);
  if (old == path::clean(mountPath) || old == mount || !host::pathWithin(mount, old))
    return std::nullopt;
  const Kind from = kindAt(old), to = kindAt(mountPath);
  // Both or neither stored: not a moved link; the usual checks say what it is.
  if (to == Kind::kOther || (from == Kind::kRegular) == (to == Kind::kRegular)) return std::nullopt;

  if (from == Kind::kRegular) {
    // The names change inside the mount, so the service moves the file and
    // its index entries together; no plaintext passes through here.
    if (auto made = makeDirectories(path::dir(mountPath), 0700); !made)
      return failed(mountPath, Error::wrap("create encrypted path", made.error()));
    if (std::rename(old.c_str(), mountPath.c_str()) != 0)
      return failed(mountPath,
                    Error::wrap("move encrypted file",
                                Error::fromErrno(errno, "rename " + old + " " + mountPath)));
  }
  if (auto repointed = replaceProtectedLink(source, mountPath, old); !repointed)
    return failed(mountPath, Error::wrap("repoint protected link", repointed.error()));
  return ImportResult{
      mountPath,   false, true, false, "/" + old.substr(mount == "/" ? 1 : mount.size() + 1),
      std::nullopt};
}

}  // namespace cofrix::links
