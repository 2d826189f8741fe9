// The swap and the no-replace rename on macOS: renamex_np.
#ifdef __APPLE__

#include <stdio.h>

#include "host/rename.h"

namespace cofrix::host {

Result<void> exchangePaths(const std::string& a, const std::string& b) {
  if (::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP) != 0)
    return failErrno("exchange " + a + " " + b);
  return {};
}

Result<void> renameNoReplace(const std::string& from, const std::string& to) {
  if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) != 0)
    return failErrno("rename " + from + " " + to);
  return {};
}

}  // namespace cofrix::host

#endif
