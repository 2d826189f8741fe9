#include "cli/mount_point.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/fileio.h"
#include "base/path.h"
#include "host/mount_table.h"

namespace cofrix::cli {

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
  // The listing reads through its own descriptor; `fd` stays for the mode.
  UniqueFd listing(::dup(fd.get()));
  if (!listing) return failErrno("open " + mountPoint);
  std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(listing.get()), ::closedir);
  if (!d) return failErrno("open " + mountPoint);
  (void)listing.release();
  errno = 0;
  while (dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") return fail("mount point " + mountPoint + " is not empty");
  }
  if (errno != 0) return failErrno("readdirent " + mountPoint);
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
  UniqueFd listing(::dup(fd_.get()));
  if (!listing) return failErrno("open " + path_);
  std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(listing.get()), ::closedir);
  if (!d) return failErrno("open " + path_);
  (void)listing.release();
  ::rewinddir(d.get());
  Strays strays;
  errno = 0;
  while (dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") strays.names.emplace_back(name);
  }
  if (errno != 0) return failErrno("readdirent " + path_);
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

}  // namespace cofrix::cli
