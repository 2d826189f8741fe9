// setxattr on macOS: a position (for resource forks) and options.
#ifdef __APPLE__

#include <sys/xattr.h>

#include <cerrno>

#include "host/extended_attribute.h"

namespace cofrix::host {

Result<void> setExtendedAttribute(const std::string& path, const char* name,
                                  std::string_view value) {
  if (::setxattr(path.c_str(), name, value.data(), value.size(), 0, 0) != 0)
    return fail(Error::fromErrno(errno));
  return {};
}

}  // namespace cofrix::host

#endif
