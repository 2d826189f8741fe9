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
struct evp_pkey_st;

namespace cofrix::age::crypto {

constexpr size_t kKeySize = 32;
constexpr size_t kTagSize = 16;
constexpr size_t kNonceSize = 12;

using Key = SecretArray<kKeySize>;

Result<void> randomBytes(std::span<uint8_t> out);

// An RFC 7748 X25519 private key in libcrypto's keeping, which wipes it when
// the last copy goes. Made once, it costs one scalar multiplication per
// agreement instead of a second one to rebuild its public half.
class X25519Key {
 public:
  static Result<X25519Key> fromScalar(std::span<const uint8_t, 32> scalar);
  std::array<uint8_t, 32> publicKey() const { return publicKey_; }
  // Fails on an all-zero shared secret.
  Result<Key> agree(std::span<const uint8_t, 32> point) const;

 private:
  X25519Key(std::shared_ptr<evp_pkey_st> key, std::array<uint8_t, 32> publicKey)
      : key_(std::move(key)), publicKey_(publicKey) {}
  std::shared_ptr<evp_pkey_st> key_;
  std::array<uint8_t, 32> publicKey_;
};

Result<Key> hkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, std::string_view info);
Result<std::array<uint8_t, 32>> hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data);
Result<std::array<uint8_t, 32>> sha256(std::span<const uint8_t> data);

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
