// Virtual paths: their rules and their place on disk.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/path.h"
#include "base/utf8.h"
#include "vault/layout.h"
#include "vault/storage.h"

namespace cofrix::vault {

Result<void> validateRelativePath(std::string_view virtualPath) {
  if (virtualPath.empty() || virtualPath == ".") return {};
  if (virtualPath.find('\0') != std::string_view::npos)
    return fail("virtual path contains a NUL byte");
  if (virtualPath.front() == '/') return fail("absolute virtual path is not allowed");
  std::string cleaned = path::clean(virtualPath);
  if (cleaned == ".." || cleaned.starts_with("../")) return fail("virtual path escapes the volume");
  std::string_view first = std::string_view(cleaned).substr(0, cleaned.find('/'));
  if (first == kInternalDir) return fail("reserved virtual path");
  return {};
}

Result<void> validateName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
    return fail("invalid virtual name");
  // The index is JSON text, which could not hold such a name as it is.
  if (!isValidUtf8(name)) return fail("virtual name is not valid UTF-8");
  return {};
}

Result<std::string> originalPath(std::string_view storageEntry) {
  const std::string cleaned = path::clean(storageEntry);
  const std::string prefix = std::string(kFilesDir) + "/";
  if (!cleaned.starts_with(prefix))
    return fail(std::string(storageEntry) + " is not an absolute-path storage entry");
  std::string_view rest = std::string_view(cleaned).substr(prefix.size());
  if (rest.empty() || rest == ".") return fail("storage entry does not identify a file");
  return path::join("/", rest);
}

Result<EntryAt> Storage::locateDirectory(std::string_view virtualPath, Parents parents) const {
  TRY(validateRelativePath(virtualPath));
  return locateEntry(rootFd_.get(), path::clean(virtualPath), parents);
}

Result<EntryAt> Storage::locateFile(std::string_view virtualPath, Parents parents) const {
  TRY(validateRelativePath(virtualPath));
  std::string cleaned = path::clean(virtualPath);
  if (cleaned == ".") return fail("root is not a file");
  return locateEntry(rootFd_.get(), cleaned + std::string(kEncryptedSuffix), parents);
}

Result<UniqueFd> Storage::openDirectory(std::string_view virtualPath) const {
  TRY(validateRelativePath(virtualPath));
  return openDirectoryAt(rootFd_.get(), path::clean(virtualPath));
}

Result<VirtualType> Storage::virtualType(std::string_view virtualPath) const {
  auto dir = entryType(virtualPath, true);
  if (dir || dir.error().errnum() != ENOENT) return dir;
  return entryType(virtualPath, false);
}

Result<VirtualType> Storage::entryType(std::string_view virtualPath, bool directory) const {
  const EntryAt at = TRY(directory ? locateDirectory(virtualPath) : locateFile(virtualPath));
  VirtualType out;
  out.isDirectory = directory;
  if (::fstatat(at.dir.get(), at.name.c_str(), &out.info, AT_SYMLINK_NOFOLLOW) != 0)
    return failErrno("lstat " + at.shown);
  if (directory ? !S_ISDIR(out.info.st_mode) : !S_ISREG(out.info.st_mode))
    return fail(Error::fromErrno(EIO, "unexpected file type at " + at.shown));
  return out;
}

}  // namespace cofrix::vault
