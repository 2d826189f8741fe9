// Owners for secret bytes: every copy they ever held is overwritten with
// zeros before the memory goes back to the allocator.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace cofrix {

// Overwrites memory in a way the compiler may not elide.
void wipe(void* data, size_t size);
inline void wipe(std::span<uint8_t> bytes) { wipe(bytes.data(), bytes.size()); }

// An allocator that wipes before it frees, so a growing vector leaves no
// stale copy of its contents behind.
template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return std::allocator<T>{}.allocate(n); }
  // Sized buffers start uninitialized: they are always written before they
  // are read, and zeroing megabytes up front is measurable start-up cost.
  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  void deallocate(T* p, size_t n) noexcept {
    wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

// A growable secret buffer (plaintext, passphrases, identity text). A vector
// has no small-buffer storage, so nothing escapes the wiping allocator.
// SecretBytes(n) holds n unspecified bytes; SecretBytes(n, 0) zeroes them.
using SecretBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

// A buffer for bytes that are not secret (ciphertext), also left uninitialized
// when sized.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind { using other = UninitializedAllocator<U>; };
  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using ByteBuffer = std::vector<uint8_t, UninitializedAllocator<uint8_t>>;

inline std::string_view asText(const SecretBytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline SecretBytes secretFrom(std::string_view text) {
  return SecretBytes(text.begin(), text.end());
}

// A fixed-size secret (keys) wiped when it goes out of scope.
template <size_t N>
class SecretArray {
 public:
  SecretArray() { bytes_.fill(0); }
  SecretArray(const SecretArray&) = default;
  SecretArray& operator=(const SecretArray&) = default;
  ~SecretArray() { wipe(bytes_.data(), N); }

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  static constexpr size_t size() { return N; }
  std::span<uint8_t, N> span() { return bytes_; }
  std::span<const uint8_t, N> span() const { return bytes_; }

 private:
  std::array<uint8_t, N> bytes_;
};

}  // namespace cofrix
