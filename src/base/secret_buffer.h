// A growable buffer for file plaintext, which may run to many megabytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"

namespace cofrix {

// Small buffers live on the heap (mapping and unmapping costs more than the
// bytes). Large ones are mapped straight from the kernel: they grow by
// remapping, which moves pages instead of copying bytes (so no stale copy
// is left behind), use huge pages (a page fault per 4 KiB is what dominates
// filling megabytes), and are kept out of core dumps. Bytes past the size
// are always zero; the size's worth is wiped when the buffer shrinks, moves
// or goes.
class SecretBuffer {
 public:
  SecretBuffer() = default;
  // `size` zero bytes.
  static Result<SecretBuffer> zeroed(size_t size);
  SecretBuffer(SecretBuffer&& other) noexcept;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  ~SecretBuffer() { reset(); }

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  // Mapped bytes; the room to grow without remapping.
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  std::span<uint8_t> span() { return {data_, size_}; }
  std::span<const uint8_t> span() const { return {data_, size_}; }
  operator std::span<const uint8_t>() const { return span(); }

  // Whether resize faults in the pages it adds, or leaves that to whoever
  // fills them (several threads, each calling prefault on its share).
  enum class Prefault { kNow, kLater };
  // Bytes added are zero, bytes cut off are wiped. Growing keeps room for
  // at least twice the old capacity, so filling in pieces remaps O(log n)
  // times.
  Result<void> resize(size_t size, Prefault prefault = Prefault::kNow);
  // Wipes the contents and returns the memory.
  void reset();

 private:
  Result<void> grow(size_t capacity);
  // Copies the contents to new memory and wipes and frees the old.
  void moveTo(uint8_t* data, size_t capacity, bool mapped);

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool mapped_ = false;
};

// Faults in, in one call, the pages of memory about to be filled; taking
// huge pages one fault at a time costs several times more. Advice only.
void prefault(std::span<uint8_t> bytes);

inline std::string_view asText(const SecretBuffer& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace cofrix
