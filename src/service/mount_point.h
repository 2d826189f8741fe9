// The directory under the mount. While nothing is mounted it refuses new
// entries, so a program that writes through the mount while the service
// restarts gets an error instead of leaving plaintext there (and keeping the
// next service from mounting). While mounted, the service answers for the
// root, so the mode below costs nothing.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace cofrix::service {

inline constexpr mode_t kBareMountPointMode = 0500;

// Creates the mount point, its missing parents 0700 and itself bare, unless
// something is mounted there (which is then never entered).
Result<void> ensureMountPoint(const std::string& mountPoint);

// The bare directory held open across a mount, so its mode can be set while
// the mount covers it. Leaves it bare when it goes.
class BareMountPoint {
 public:
  // Fails with "mount point %s is not empty" when it holds anything.
  static Result<BareMountPoint> open(const std::string& mountPoint);
  BareMountPoint(BareMountPoint&&) = default;
  BareMountPoint& operator=(BareMountPoint&&) = delete;
  ~BareMountPoint();

  // fusermount3 mounts only on a directory its user may write; the window
  // lasts until the mount is in place.
  Result<void> allowMounting();
  // Bare again; also done on destruction.
  void refuseEntries();

  struct Strays {
    std::string movedTo;  // empty when nothing came
    std::vector<std::string> names;
  };
  // What programs wrote into the directory while it was writable for
  // mounting, now hidden under the mount, moved beside the mount point so
  // that it is neither lost nor keeps the next service from mounting.
  Result<Strays> moveStraysAside();

 private:
  BareMountPoint(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::string path_;
};

}  // namespace cofrix::service
