// A fresh Ed25519 release key for the update tests: its public half as the
// 64 hexadecimal digits cofrix takes, and detached signatures made with it;
// and the SHA-256 checksum a SHA256SUMS line gives an asset.
#pragma once

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"

namespace cofrix::testing {

inline std::string sha256Hex(const std::string& bytes) {
  uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), d);
  return hexEncode(d);
}

class ReleaseKey {
 public:
  ReleaseKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
    uint8_t raw[32];
    size_t size = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_, raw, &size);
    publicHex_ = hexEncode({raw, size});
  }
  ~ReleaseKey() { EVP_PKEY_free(key_); }
  ReleaseKey(const ReleaseKey&) = delete;
  ReleaseKey& operator=(const ReleaseKey&) = delete;

  const std::string& publicHex() const { return publicHex_; }
  std::string sign(std::string_view message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    std::string sig(64, '\0');
    size_t size = sig.size();
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &size,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }

 private:
  EVP_PKEY* key_ = nullptr;
  std::string publicHex_;
};

}  // namespace cofrix::testing
