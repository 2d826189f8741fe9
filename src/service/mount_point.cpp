#include "service/mount_point.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/directory.h"
#include "base/fileio.h"
#include "base/path.h"
#include "host/mount_table.h"

namespace cofrix::service {
namespace {

// The names in the directory `fd` refers to.
Result<std::vector<std::string>> entriesOf(int fd, const std::string& path) {
  std::vector<std::string> names;
  for (auto& e : TRY(readDirectoryAt(fd, path))) names.push_back(std::move(e.name));
  return names;
}

}  // namespace

Result<void> ensureMountPoint(const std::string& mountPoint) {
  if (TRY(host::mountStatus(mountPoint)).mounted) return {};
  TRY(makeDirectories(path::dir(mountPoint), 0700));
  struct stat st;
  if (::stat(mountPoint.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error::fromErrno(ENOTDIR, "mkdir " + mountPoint));
  }
  if (::mkdir(mountPoint.c_str(), kBareMountPointMode) != 0 && errno != EEXIST)
    return failErrno("mkdir " + mountPoint);
  return {};
}

Result<BareMountPoint> BareMountPoint::open(const std::string& mountPoint) {
  UniqueFd fd = TRY(openFile(mountPoint, O_RDONLY | O_DIRECTORY));
  if (!TRY(entriesOf(fd.get(), mountPoint)).empty())
    return fail("mount point " + mountPoint + " is not empty");
  BareMountPoint bare(std::move(fd), mountPoint);
  // A directory made before it was kept bare becomes so now; one the user
  // does not own stays as its owner made it.
  if (::fchmod(bare.fd_.get(), kBareMountPointMode) != 0 && errno != EPERM)
    return failErrno("chmod " + mountPoint);
  return bare;
}

Result<void> BareMountPoint::allowMounting() {
  if (::fchmod(fd_.get(), kBareMountPointMode | S_IWUSR) != 0 && errno != EPERM)
    return failErrno("chmod " + path_);
  return {};
}

Result<BareMountPoint::Strays> BareMountPoint::moveStraysAside() {
  // A descriptor opened before the mount still reads the directory under it.
  Strays strays;
  strays.names = TRY(entriesOf(fd_.get(), path_));
  if (strays.names.empty()) return strays;

  // Beside the mount point, so on the same file system.
  std::string aside = path::join(path::dir(path_), ".cofrix-strays-XXXXXX");
  if (!::mkdtemp(aside.data())) return failErrno("mkdir " + aside);
  UniqueFd asideFd = TRY(openFile(aside, O_RDONLY | O_DIRECTORY));
  // Taking entries out needs write permission, for just as long.
  TRY(allowMounting());
  Result<void> moved;
  for (const std::string& name : strays.names) {
    if (::renameat(fd_.get(), name.c_str(), asideFd.get(), name.c_str()) != 0) {
      moved = failErrno("move " + path::join(path_, name) + " to " + aside);
      break;
    }
  }
  refuseEntries();
  if (!moved) {
    (void)::rmdir(aside.c_str());  // only when nothing was moved
    return fail(moved.error());
  }
  strays.movedTo = aside;
  return strays;
}

void BareMountPoint::refuseEntries() {
  if (fd_) (void)::fchmod(fd_.get(), kBareMountPointMode);
}

BareMountPoint::~BareMountPoint() { refuseEntries(); }

}  // namespace cofrix::service
