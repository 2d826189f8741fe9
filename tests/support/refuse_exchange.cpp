// Loaded with LD_PRELOAD into a cofrix command: the file system refuses to
// exchange two names, as some network file systems do; every other rename
// goes through.
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>

extern "C" int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  if (flags & RENAME_EXCHANGE) {
    errno = EINVAL;
    return -1;
  }
  using Rename = int (*)(int, const char*, int, const char*, unsigned);
  static const auto next = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "renameat2"));
  return next(fromDir, from, toDir, to, flags);
}
