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

void BareMountPoint::refuseEntries() {
  if (fd_) (void)::fchmod(fd_.get(), kBareMountPointMode);
}

BareMountPoint::~BareMountPoint() { refuseEntries(); }

}  // namespace cofrix::cli
