// The libcrypto primitives the age format is built from, behind small
// error-returning functions. Key material only ever lands in wiped owners.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"

struct evp_cipher_ctx_st;

namespace cofrix::age::crypto {

constexpr size_t kKeySize = 32;
constexpr size_t kTagSize = 16;
constexpr size_t kNonceSize = 12;

using Key = SecretArray<kKeySize>;

Result<void> randomBytes(std::span<uint8_t> out);

// RFC 7748 X25519 with the base point.
Result<std::array<uint8_t, 32>> x25519Base(std::span<const uint8_t, 32> scalar);
// RFC 7748 X25519; fails on an all-zero shared secret.
Result<Key> x25519(std::span<const uint8_t, 32> scalar, std::span<const uint8_t, 32> point);

Result<Key> hkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, std::string_view info);
Result<std::array<uint8_t, 32>> hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data);

Result<Key> scrypt(std::span<const uint8_t> passphrase, std::span<const uint8_t> salt,
                   unsigned logN);

// ChaCha20-Poly1305 (RFC 7539) with one key, reused for many messages.
class Aead {
 public:
  static Result<Aead> create(const Key& key);
  Aead(Aead&&) noexcept;
  Aead& operator=(Aead&&) noexcept;
  ~Aead();

  // out must hold plaintext.size() + kTagSize bytes.
  Result<void> seal(std::span<const uint8_t, kNonceSize> nonce, std::span<const uint8_t> plaintext,
                    std::span<uint8_t> out);
  // out must hold ciphertext.size() - kTagSize bytes. Fails when the tag does not verify.
  Result<void> open(std::span<const uint8_t, kNonceSize> nonce,
                    std::span<const uint8_t> ciphertext, std::span<uint8_t> out);

 private:
  struct CtxFree { void operator()(evp_cipher_ctx_st* c) const; };
  using Ctx = std::unique_ptr<evp_cipher_ctx_st, CtxFree>;
  Aead(Ctx enc, Ctx dec) : enc_(std::move(enc)), dec_(std::move(dec)) {}
  Ctx enc_, dec_;
};

}  // namespace cofrix::age::crypto
