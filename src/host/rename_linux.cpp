// The swap and the no-replace rename on Linux: renameat2.
#ifdef __linux__

#include <fcntl.h>
#include <stdio.h>

#include "host/rename.h"

namespace cofrix::host {

Result<void> exchangePaths(const std::string& a, const std::string& b) {
  // The kernel swaps both names in one step, so neither path is ever missing in between; both must
  // exist beforehand.
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
    return failErrno("exchange " + a + " " + b);
  return {};
}

Result<void> renameNoReplace(const std::string& from, const std::string& to) {
  // The test for `to` is part of the rename, leaving no gap in which another process could create
  // it.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
    return failErrno("rename " + from + " " + to);
  return {};
}

}  // namespace cofrix::host

#endif
