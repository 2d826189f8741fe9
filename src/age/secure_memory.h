// Memory for the keys a process keeps for long: OpenSSL's secure heap,
// locked in RAM where the limit allows, left out of core dumps and fenced
// by guard pages. OpenSSL keeps X25519 private keys there too once it is
// set up. Until then, or when it is full but for the part OpenSSL keeps for
// itself, the ordinary heap serves (and every byte is still wiped on release).
#pragma once

#include <cstddef>
#include <new>

#include "base/error.h"

namespace cofrix::age {

// Sets the secure heap up; later calls do nothing. Whether the memory could
// also be locked is not an error: it depends on RLIMIT_MEMLOCK.
Result<void> useSecureHeap();
bool inSecureHeap(const void* p);

void* secureAllocate(size_t size);
// For what can be done without (a memo of file keys): once the process has
// a secure heap, only from it and never from the room kept for keys; null
// when there is none left.
void* secureAllocateSpare(size_t size);
// Wipes, then frees, wherever the memory came from.
void secureFree(void* p, size_t size) noexcept;

template <typename T>
struct SecureAllocator {
  using value_type = T;
  SecureAllocator() noexcept = default;
  template <typename U>
  SecureAllocator(const SecureAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (void* p = secureAllocate(n * sizeof(T))) return static_cast<T*>(p);
    throw std::bad_alloc();
  }
  void deallocate(T* p, size_t n) noexcept { secureFree(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const SecureAllocator<U>&) const noexcept { return true; }
};

// secureAllocateSpare's: allocation throws std::bad_alloc when no room is
// left, and the container stays as it was.
template <typename T>
struct SpareSecureAllocator {
  using value_type = T;
  SpareSecureAllocator() noexcept = default;
  template <typename U>
  SpareSecureAllocator(const SpareSecureAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (void* p = secureAllocateSpare(n * sizeof(T))) return static_cast<T*>(p);
    throw std::bad_alloc();
  }
  void deallocate(T* p, size_t n) noexcept { secureFree(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const SpareSecureAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace cofrix::age
