#include "base/secret.h"

#include <string.h>

namespace cofrix {

void wipe(void* data, size_t size) {
  // glibc's explicit_bzero is the optimised memset behind a compiler barrier.
  if (data && size) ::explicit_bzero(data, size);
}

}  // namespace cofrix
