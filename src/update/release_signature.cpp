/*
 * Checks a detached Ed25519 signature over a block of bytes. verifyReleaseSignature decodes the
 * hexadecimal key, builds an OpenSSL key from it, checks the signature's length and then verifies
 * in a single call. Each failed step returns its own error, and success is reached only at the
 * end.
 */
#include "update/release_signature.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

namespace cofrix::update {
namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::array<uint8_t, 32>> decodeKey(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) {
    int hi = hexValue(hex[2 * i]), lo = hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For the digits "a3", hi is 10 and lo is 3, so the byte is 10 * 16 + 3 = 163.
    key[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return key;
}

}  // namespace

Result<void> verifyReleaseSignature(std::string_view publicKey, std::string_view signedBytes,
                                    std::string_view signature) {
  auto raw = decodeKey(publicKey);
  if (!raw) return fail("the release key is not 64 hexadecimal digits");
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw->data(), raw->size()));
  if (!key) return fail("the release key is not an Ed25519 public key");
  // These are 64 raw bytes, unlike the key's 64 digits. Nothing is trimmed, so a trailing newline
  // makes the length 65 and fails here.
  if (signature.size() != 64) return fail("the checksum signature is not an Ed25519 signature");
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx(EVP_MD_CTX_new());
  // The digest type must be null for Ed25519, which hashes internally and is verified in one call,
  // not by piecewise updates.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return fail("ed25519: cannot start a verification");
  int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(),
                            reinterpret_cast<const unsigned char*>(signedBytes.data()),
                            signedBytes.size());
  // A mismatch gives 0 and other errors may give a negative value, so a test for non-zero would
  // accept failures.
  if (ok != 1) return fail("the checksum signature does not match the release key");
  return {};
}

}  // namespace cofrix::update
