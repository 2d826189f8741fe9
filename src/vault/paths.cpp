// Virtual paths and their place on disk.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/path.h"
#include "vault/layout.h"
#include "vault/storage.h"

namespace cofrix::vault {

// The path is parsed before anything touches the disk, so text that is no valid virtual path fails
// here.
Result<EntryAt> Storage::locateDirectory(std::string_view virtualPath, Parents parents) const {
  const VirtualPath at = TRY(VirtualPath::parse(virtualPath));
  return locateEntry(rootFd_.get(), at.str(), parents);
}

Result<EntryAt> Storage::locateFile(std::string_view virtualPath, Parents parents) const {
  const VirtualPath at = TRY(VirtualPath::parse(virtualPath));
  // The root parses to ".", which the suffix would turn into the ordinary file name "..age".
  if (at.str() == ".") return fail("root is not a file");
  return locateEntry(rootFd_.get(), at.str() + std::string(kEncryptedSuffix), parents);
}

Result<UniqueFd> Storage::openDirectory(std::string_view virtualPath) const {
  const VirtualPath at = TRY(VirtualPath::parse(virtualPath));
  return openDirectoryAt(rootFd_.get(), at.str());
}

Result<VirtualType> Storage::virtualType(std::string_view virtualPath) const {
  auto dir = entryType(virtualPath, true);
  // A directory wins over a file of the same name. Only ENOENT leads on to the file; another
  // error, such as EIO for a wrong type, is the answer itself.
  if (dir || dir.error().errnum() != ENOENT) return dir;
  return entryType(virtualPath, false);
}

Result<VirtualType> Storage::entryType(std::string_view virtualPath, bool directory) const {
  const EntryAt at = TRY(directory ? locateDirectory(virtualPath) : locateFile(virtualPath));
  VirtualType out;
  out.isDirectory = directory;
  if (::fstatat(at.dir.get(), at.name.c_str(), &out.info, AT_SYMLINK_NOFOLLOW) != 0)
    return failErrno("lstat " + at.shown);
  // Because links are not followed, a symbolic link fails both tests. EIO rather than ENOENT keeps
  // virtualType from going on to try the file.
  if (directory ? !S_ISDIR(out.info.st_mode) : !S_ISREG(out.info.st_mode))
    return fail(Error::fromErrno(EIO, "unexpected file type at " + at.shown));
  return out;
}

}  // namespace cofrix::vault
