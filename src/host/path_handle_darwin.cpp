#ifdef __APPLE__

#include <fcntl.h>
#include <sys/stat.h>

#include "host/path_handle.h"

namespace cofrix::host {

// No open-for-path-only here: a plain directory open, which the *at calls
// accept as their base.
UniqueFd openPathHandle(const std::string& dir) {
  return UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// macFUSE does not cache a file's attributes past its own timeout, which the
// service sets to zero for the root.
void requestFreshAttributes(int fd) {
  struct stat st;
  (void)::fstat(fd, &st);
}

}  // namespace cofrix::host

#endif
