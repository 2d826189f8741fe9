#include "age/scrypt_memory.h"

#include <openssl/crypto.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#if defined(__linux__) && !defined(MADV_POPULATE_WRITE)
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif

namespace cofrix::age {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;

struct Area {
  void* start = nullptr;
  size_t length = 0;  // of the mapping
  size_t size = 0;    // asked for
};

// libcrypto's allocator hooks carry no context, so the live areas are kept
// here, process-wide. A few at most are live at once (one per derivation);
// while none is, every free passes by without taking the lock.
class AreaTable {
 public:
  static AreaTable& instance() {
    static AreaTable table;
    return table;
  }
  bool add(const Area& area) {
    std::lock_guard lock(mutex_);
    for (Area& slot : slots_) {
      if (slot.start) continue;
      slot = area;
      live_.fetch_add(1, std::memory_order_release);
      return true;
    }
    return false;
  }
  // Removes and returns the area that starts at the pointer, if any.
  Area take(const void* start) {
    if (live_.load(std::memory_order_acquire) == 0) return {};
    std::lock_guard lock(mutex_);
    for (Area& slot : slots_) {
      if (slot.start != start) continue;
      live_.fetch_sub(1, std::memory_order_relaxed);
      return std::exchange(slot, Area{});
    }
    return {};
  }
  size_t sizeOf(const void* start) {
    if (live_.load(std::memory_order_acquire) == 0) return 0;
    std::lock_guard lock(mutex_);
    for (const Area& slot : slots_)
      if (slot.start == start) return slot.size;
    return 0;
  }

 private:
  std::mutex mutex_;
  std::array<Area, 16> slots_{};
  std::atomic<int> live_{0};
};

// A 2 MiB-aligned anonymous mapping of at least `length` bytes.
void* mapAligned(size_t length) {
  void* raw = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto begin = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (begin + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > begin) ::munmap(raw, aligned - begin);
  ::munmap(reinterpret_cast<void*>(aligned + length), begin + kHugePage - aligned);
  return reinterpret_cast<void*>(aligned);
}

void unmapWiped(const Area& area) {
  OPENSSL_cleanse(area.start, area.size);
  ::munmap(area.start, area.length);
}

void* cryptoMalloc(size_t size, const char*, int) {
  if (size >= kLargeAreaBytes)
    if (void* area = allocateLargeArea(size)) return area;
  return std::malloc(size);
}

void* cryptoRealloc(void* old, size_t size, const char*, int) {
  const size_t oldSize = old ? AreaTable::instance().sizeOf(old) : 0;
  if (oldSize == 0) return std::realloc(old, size);
  void* moved = cryptoMalloc(size, nullptr, 0);
  if (!moved) return nullptr;
  std::memcpy(moved, old, std::min(oldSize, size));
  (void)freeLargeArea(old);
  return moved;
}

void cryptoFree(void* area, const char*, int) {
  if (!area || freeLargeArea(area)) return;
  std::free(area);
}

}  // namespace

bool installScryptMemory() {
  return CRYPTO_set_mem_functions(cryptoMalloc, cryptoRealloc, cryptoFree) == 1;
}

void* allocateLargeArea(size_t size) {
  if (size == 0 || size > SIZE_MAX - 2 * kHugePage) return nullptr;
  const size_t length = (size + kHugePage - 1) & ~(kHugePage - 1);
  void* start = mapAligned(length);
  if (!start) return nullptr;
  // Each advice only speeds things up or narrows exposure; a kernel that
  // lacks one still gives a working area.
#ifdef MADV_HUGEPAGE
  (void)::madvise(start, length, MADV_HUGEPAGE);
#endif
#ifdef MADV_DONTDUMP
  (void)::madvise(start, length, MADV_DONTDUMP);
#endif
#ifdef MADV_POPULATE_WRITE
  // After the huge-page advice, so that the population takes huge pages.
  (void)::madvise(start, length, MADV_POPULATE_WRITE);
#endif
  if (!AreaTable::instance().add({start, length, size})) {
    ::munmap(start, length);
    return nullptr;
  }
  return start;
}

bool isLargeArea(const void* area) { return area && AreaTable::instance().sizeOf(area) != 0; }

bool freeLargeArea(void* area) {
  if (!area) return false;
  const Area taken = AreaTable::instance().take(area);
  if (!taken.start) return false;
  unmapWiped(taken);
  return true;
}

}  // namespace cofrix::age
