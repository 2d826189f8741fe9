#include "base/secret.h"

#include <openssl/crypto.h>

namespace cofrix {

void wipe(void* data, size_t size) {
  if (data && size) OPENSSL_cleanse(data, size);
}

}  // namespace cofrix
