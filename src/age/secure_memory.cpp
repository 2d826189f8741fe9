#include "age/secure_memory.h"

#include <openssl/crypto.h>

#include <mutex>

namespace cofrix::age {
namespace {

// The identity, OpenSSL's copy of its private key and the memo of
// unwrapped file keys: a few hundred bytes, plus the memo's entries until
// it is full. Locked memory counts against the service's resident size.
constexpr size_t kSecureHeapSize = size_t{256} << 10;
constexpr size_t kSmallestBlock = 32;
// Left to OpenSSL itself: a thread's random generator is seeded from this
// heap, and with none left every random draw on a new thread fails.
constexpr size_t kOpenSSLReserve = size_t{64} << 10;
// Kept from what may be done without, for the identities themselves: a
// secret, its memo's bookkeeping and a few copies made meanwhile.
constexpr size_t kKeyReserve = size_t{16} << 10;

bool room(size_t size, size_t reserve) {
  return CRYPTO_secure_malloc_initialized() && size <= kSecureHeapSize &&
         CRYPTO_secure_used() + size + reserve <= kSecureHeapSize;
}

// Checked and taken in one step: allocations racing for the last room
// never take the reserve between them. Null when there is no room.
void* takeRoom(size_t size, size_t reserve) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  return room(size, reserve) ? OPENSSL_secure_malloc(size) : nullptr;
}

}  // namespace

Result<void> useSecureHeap() {
  static std::once_flag once;
  static int status = 0;
  std::call_once(once, [] {
    status = CRYPTO_secure_malloc_initialized()
                 ? 1
                 : CRYPTO_secure_malloc_init(kSecureHeapSize, kSmallestBlock);
  });
  if (status == 0) return fail("set up the secure key memory");
  return {};
}

bool inSecureHeap(const void* p) { return CRYPTO_secure_allocated(p) == 1; }

void* secureAllocate(size_t size) {
  if (void* p = takeRoom(size, kOpenSSLReserve)) return p;
  // Full (or never set up): the ordinary heap, still wiped on release.
  return OPENSSL_malloc(size);
}

void* secureAllocateSpare(size_t size) {
  if (!CRYPTO_secure_malloc_initialized()) return OPENSSL_malloc(size);
  return takeRoom(size, kOpenSSLReserve + kKeyReserve);
}

void secureFree(void* p, size_t size) noexcept {
  // Frees memory of either heap, wiping it first.
  OPENSSL_secure_clear_free(p, size);
}

}  // namespace cofrix::age
