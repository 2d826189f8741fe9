// Loaded with LD_PRELOAD into a cofrix command: setting the link-target
// attribute fails as it does against a service too old to know it; every
// other attribute goes through.
#include <dlfcn.h>
#include <errno.h>
#include <string.h>
#include <sys/xattr.h>

extern "C" int setxattr(const char* path, const char* name, const void* value, size_t size,
                        int flags) {
  if (strcmp(name, "com.mivrak.cofrix.link-target") == 0) {
    errno = ENOTSUP;
    return -1;
  }
  using Set = int (*)(const char*, const char*, const void*, size_t, int);
  static const auto next = reinterpret_cast<Set>(dlsym(RTLD_NEXT, "setxattr"));
  return next(path, name, value, size, flags);
}
