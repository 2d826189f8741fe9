#ifdef __linux__

#include <cstring>

#include "base/errno_text.h"

namespace cofrix {

std::string errnoDescription(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  return strerror_r(errnum, buf, sizeof buf);
}

}  // namespace cofrix

#endif
