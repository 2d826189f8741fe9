#include "base/secret_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/secret.h"

namespace cofrix {
namespace {

// From here on a buffer is mapped rather than taken from the heap.
constexpr size_t kMapped = size_t{1} << 20;
constexpr size_t kHugePage = size_t{2} << 20;

size_t pageSize() {
  static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

size_t roundUp(size_t n, size_t unit) { return (n + unit - 1) / unit * unit; }

// Advice only: a kernel that declines leaves a slower or dumpable buffer,
// never a wrong one.
void advise(uint8_t* data, size_t capacity) {
  (void)::madvise(data, capacity, MADV_DONTDUMP);
  if (capacity >= kHugePage) (void)::madvise(data, capacity, MADV_HUGEPAGE);
}

// Faults in the pages that hold `bytes`, which the caller is about to fill,
// in one call: taking huge pages one fault at a time costs several times
// more. Advice only, like the rest.
void populate(std::span<uint8_t> bytes) {
#ifdef MADV_POPULATE_WRITE
  const auto start = reinterpret_cast<uintptr_t>(bytes.data());
  const uintptr_t begin = start / pageSize() * pageSize();
  const uintptr_t end = roundUp(start + bytes.size(), pageSize());
  if (end > begin)
    (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  (void)bytes;
#endif
}

Error outOfMemory() { return Error::fromErrno(ENOMEM, "allocate file buffer"); }

}  // namespace

Result<SecretBuffer> SecretBuffer::zeroed(size_t size) {
  SecretBuffer b;
  TRY(b.resize(size));
  return b;
}

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

void prefault(std::span<uint8_t> bytes) {
  // Smaller memory is heap memory, mostly in core already.
  if (bytes.size() >= kMapped) populate(bytes);
}

Result<void> SecretBuffer::resize(size_t size, Prefault prefault) {
  if (size <= size_) {
    wipe(data_ + size, size_ - size);
    size_ = size;
    return {};
  }
  if (size > capacity_) TRY(grow(std::max(size, capacity_ * 2)));
  if (mapped_ && prefault == Prefault::kNow) populate({data_ + size_, size - size_});
  size_ = size;
  return {};
}

Result<void> SecretBuffer::grow(size_t capacity) {
  if (mapped_ || capacity >= kMapped) capacity = roundUp(capacity, pageSize());
  if (mapped_) {
    // Remapped pages come zeroed from the kernel, and none is copied.
    void* p = ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) return fail(outOfMemory());
    data_ = static_cast<uint8_t*>(p);
    capacity_ = capacity;
    advise(data_, capacity_);
    return {};
  }
  const bool map = capacity >= kMapped;
  // calloc and fresh mappings keep the bytes past the size zero.
  void* p = map ? ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                         -1, 0)
                : std::calloc(capacity, 1);
  if (p == (map ? MAP_FAILED : nullptr)) return fail(outOfMemory());
  if (map) advise(static_cast<uint8_t*>(p), capacity);
  moveTo(static_cast<uint8_t*>(p), capacity, map);
  return {};
}

void SecretBuffer::moveTo(uint8_t* data, size_t capacity, bool mapped) {
  const size_t size = size_;
  if (size) std::memcpy(data, data_, size);
  reset();
  data_ = data;
  size_ = size;
  capacity_ = capacity;
  mapped_ = mapped;
}

void SecretBuffer::reset() {
  if (!data_) return;
  wipe(data_, size_);
  if (mapped_) {
    ::munmap(data_, capacity_);
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  size_ = capacity_ = 0;
  mapped_ = false;
}

}  // namespace cofrix
