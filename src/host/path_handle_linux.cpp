/*
 * Opens directories with O_PATH and queries descriptors through statx, which accepts such a handle
 * although reading from it would fail.
 */
#ifdef __linux__

#include <fcntl.h>
#include <sys/stat.h>

#include "host/path_handle.h"

namespace cofrix::host {

UniqueFd openPathHandle(const std::string& dir) {
  return UniqueFd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

void requestFreshAttributes(int fd) {
  // The empty name with AT_EMPTY_PATH aims the call at `fd` itself.
  struct statx stx;
  (void)::statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &stx);
}

}  // namespace cofrix::host

#endif
