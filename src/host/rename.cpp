/*
 * Offers an atomic swap and a no-replace rename over one wrapper, renameWith, chosen at compile
 * time: renamex_np on macOS, renameat2 elsewhere. The public functions differ only in the flag
 * they pass, so the kernel checks and renames in a single step, and a failure carries the reason
 * from errno.
 */
#include "host/rename.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

namespace cofrix::host {
namespace {

#ifdef __APPLE__
constexpr unsigned kExchange = RENAME_SWAP;
constexpr unsigned kNoReplace = RENAME_EXCL;
int renameWith(const std::string& from, const std::string& to, unsigned flags) {
  return ::renamex_np(from.c_str(), to.c_str(), flags);
}
#else
constexpr unsigned kExchange = RENAME_EXCHANGE;
constexpr unsigned kNoReplace = RENAME_NOREPLACE;
int renameWith(const std::string& from, const std::string& to, unsigned flags) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags);
}
#endif

}  // namespace

Result<void> exchangePaths(const std::string& a, const std::string& b) {
  if (renameWith(a, b, kExchange) != 0) return failErrno("exchange " + a + " " + b);
  return {};
}

Result<void> renameNoReplace(const std::string& from, const std::string& to) {
  if (renameWith(from, to, kNoReplace) != 0) return failErrno("rename " + from + " " + to);
  return {};
}

}  // namespace cofrix::host
