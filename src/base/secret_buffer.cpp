#include "base/secret_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/secret.h"

namespace cofrix {
namespace {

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

}  // namespace

Result<SecretBuffer> SecretBuffer::zeroed(size_t size) {
  SecretBuffer b;
  TRY(b.resize(size));
  return b;
}

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

Result<void> SecretBuffer::resize(size_t size) {
  if (size <= size_) {
    wipe(data_ + size, size_ - size);
    size_ = size;
    return {};
  }
  if (size > capacity_) {
    const size_t wanted = roundUp(std::max(size, capacity_ * 2), pageSize());
    // Fresh and remapped pages come zeroed from the kernel.
    void* p = capacity_ == 0
                  ? ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                           -1, 0)
                  : ::mremap(data_, capacity_, wanted, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) return fail(Error::fromErrno(errno, "allocate file buffer"));
    data_ = static_cast<uint8_t*>(p);
    capacity_ = wanted;
    advise(data_, capacity_);
  }
  size_ = size;
  return {};
}

void SecretBuffer::reset() {
  if (!data_) return;
  wipe(data_, size_);
  ::munmap(data_, capacity_);
  data_ = nullptr;
  size_ = capacity_ = 0;
}

}  // namespace cofrix
