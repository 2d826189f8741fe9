#ifdef __APPLE__

#include <cstring>

#include "base/errno_text.h"

namespace cofrix {

std::string errnoDescription(int errnum) {
  char buf[256];
  // The POSIX form: fills buf, and fails only for an unknown number.
  if (strerror_r(errnum, buf, sizeof buf) != 0) return "error " + std::to_string(errnum);
  return buf;
}

}  // namespace cofrix

#endif
