/*
 * Wraps libcrypto so that each failure comes back as a Result error. HKDF and scrypt build a
 * parameter list and share deriveKdf, while X25519Key and Aead keep libcrypto objects alive for
 * reuse across calls. Most failures carry the text from libcrypto's error queue; a failed key
 * agreement or decryption clears the queue and returns a fixed message instead.
 */
#include "age/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <limits>

namespace cofrix::age::crypto {
namespace {

// Reports the oldest queued error and drops the rest, so that a later failure doesn't pick up a
// stale one. With an empty queue the message is just `what`.
Error opensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string msg(what);
  if (code) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    msg += ": ";
    msg += buf;
  }
  return Error(std::move(msg));
}

struct PkeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct PkeyCtxFree { void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); } };
struct KdfFree { void operator()(EVP_KDF* k) const { EVP_KDF_free(k); } };
struct KdfCtxFree { void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); } };
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Fills the whole of `out`, so the span's size sets the length of the derived key. `params` must
// end with the end marker, and whatever its entries point to must live until this returns.
Result<void> deriveKdf(const char* name, OSSL_PARAM* params, std::span<uint8_t> out) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, name, nullptr));
  if (!kdf) return fail(opensslError(std::string("fetch ") + name));
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx || EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1)
    return fail(opensslError(name));
  return {};
}

}  // namespace

Result<void> randomBytes(std::span<uint8_t> out) {
  // RAND_bytes can return 0 or -1 on failure, so anything but 1 is treated as an error.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
    return fail(opensslError("read random bytes"));
  return {};
}

Result<X25519Key> X25519Key::fromScalar(std::span<const uint8_t, 32> scalar) {
  // If the import fails the shared_ptr holds null but still runs its deleter, which is harmless
  // because EVP_PKEY_free accepts null. The null is caught in the check below.
  std::shared_ptr<EVP_PKEY> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), 32), PkeyFree{});
  std::array<uint8_t, 32> pub{};
  // Passed in as the buffer's capacity and set to the length written, which is why it is compared
  // with 32 afterwards.
  size_t len = pub.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != 32)
    return fail(opensslError("x25519"));
  return X25519Key(std::move(key), pub);
}

Result<Key> X25519Key::agree(std::span<const uint8_t, 32> point) const {
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, point.data(), 32));
  if (!peer) return fail(opensslError("x25519"));
  // The derivation context is made anew for each agreement, so calls share only the key itself.
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
  Key shared;
  size_t len = shared.size();
  // libcrypto itself refuses an all-zero result; the check below keeps that
  // guarantee explicit whatever the library version does.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != 32) {
    // The queued errors aren't used in the message, so they are dropped here rather than left for
    // the next opensslError call.
    ERR_clear_error();
    return fail("x25519 shared secret is invalid");
  }
  static constexpr uint8_t zero[32] = {};
  // A peer point of small order yields zero whatever the private key, so such a result would be
  // known to anyone. The comparison takes the same time wherever the bytes differ.
  if (CRYPTO_memcmp(shared.data(), zero, 32) == 0) return fail("x25519 shared secret is all zero");
  return shared;
}

Result<Key> hkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                       std::string_view info) {
  // A writable array because the parameter constructor takes a non-const char pointer; the length
  // 0 given with it makes libcrypto measure the string.
  char digest[] = "SHA256";
  // Room for digest, key, salt, info and the end marker; with an empty salt only four slots are
  // used.
  OSSL_PARAM params[5];
  OSSL_PARAM* p = params;
  *p++ = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.data()),
                                           ikm.size());
  // libcrypto refuses an empty salt parameter; leaving it out means the same
  // thing (RFC 5869: a string of zeros, which HMAC treats like an empty key).
  if (!salt.empty())
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                             const_cast<uint8_t*>(salt.data()), salt.size());
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                           info.size());
  *p = OSSL_PARAM_construct_end();
  Key out;
  TRY(deriveKdf(OSSL_KDF_NAME_HKDF, params, out.span()));
  return out;
}

Result<std::array<uint8_t, 32>> hmacSha256(std::span<const uint8_t> key,
                                           std::span<const uint8_t> data) {
  std::array<uint8_t, 32> mac{};
  unsigned len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(),
            mac.data(), &len) || len != 32)
    return fail(opensslError("hmac-sha256"));
  return mac;
}

Result<std::array<uint8_t, 32>> sha256(std::span<const uint8_t> data) {
  std::array<uint8_t, 32> digest{};
  unsigned len = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != 32)
    return fail(opensslError("sha256"));
  return digest;
}

Result<Key> scrypt(std::span<const uint8_t> passphrase, std::span<const uint8_t> salt,
                   unsigned logN) {
  // The cost is a power of two: logN 18 gives n = 262144, which with r = 8 needs about 256 MiB.
  // logN must stay below 64 for the shift to be defined.
  uint64_t n = uint64_t{1} << logN;
  uint32_t r = 8, p = 1;
  // The memory bound is the work factor's own need; callers bound logN.
  uint64_t maxmem = std::numeric_limits<uint64_t>::max();
  // The entries hold pointers to n, r, p and maxmem, so these locals must outlive the derivation.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD,
                                        const_cast<uint8_t*>(passphrase.data()), passphrase.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxmem),
      OSSL_PARAM_construct_end()};
  Key out;
  TRY(deriveKdf(OSSL_KDF_NAME_SCRYPT, params, out.span()));
  return out;
}

void Aead::CtxFree::operator()(evp_cipher_ctx_st* c) const { EVP_CIPHER_CTX_free(c); }

// Prepares one context per direction with cipher and key but no nonce. Seal and open then pass
// null for cipher and key, which keeps both and sets only the nonce, so the key isn't supplied
// again for each message.
Result<Aead> Aead::create(const Key& key) {
  Ctx enc(EVP_CIPHER_CTX_new()), dec(EVP_CIPHER_CTX_new());
  if (!enc || !dec ||
      EVP_EncryptInit_ex(enc.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(dec.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nullptr) != 1)
    return fail(opensslError("chacha20-poly1305 init"));
  return Aead(std::move(enc), std::move(dec));
}

// A moved-from Aead holds null contexts and may only be assigned to or destroyed.
Aead::Aead(Aead&&) noexcept = default;
Aead& Aead::operator=(Aead&&) noexcept = default;
Aead::~Aead() = default;

// Writes the ciphertext followed by the tag: 100 bytes of plaintext fill 116 bytes, with the tag
// at offset 100. The caller must never repeat a nonce under the same key, since that breaks both
// secrecy and authentication. The call changes the shared context, so one Aead can't seal on two
// threads at once.
Result<void> Aead::seal(std::span<const uint8_t, kNonceSize> nonce,
                        std::span<const uint8_t> plaintext, std::span<uint8_t> out) {
  EVP_CIPHER_CTX* c = enc_.get();
  int len = 0, fin = 0;
  if (out.size() < plaintext.size() + kTagSize ||
      EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      EVP_EncryptUpdate(c, out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(c, out.data() + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + plaintext.size()) != 1)
    return fail(opensslError("chacha20-poly1305 seal"));
  return {};
}

Result<void> Aead::open(std::span<const uint8_t, kNonceSize> nonce,
                        std::span<const uint8_t> ciphertext, std::span<uint8_t> out) {
  EVP_CIPHER_CTX* c = dec_.get();
  if (ciphertext.size() < kTagSize) return fail("ciphertext too short");
  // The last 16 bytes are the tag, so 116 bytes of input give 100 of plaintext; input of exactly
  // 16 bytes is an empty message.
  size_t n = ciphertext.size() - kTagSize;
  int len = 0, fin = 0;
  // The update step writes plaintext before anything is verified. The tag must be set before the
  // final step, which is the one that compares it.
  if (out.size() < n || EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      EVP_DecryptUpdate(c, out.data(), &len, ciphertext.data(), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagSize,
                          const_cast<uint8_t*>(ciphertext.data() + n)) != 1 ||
      EVP_DecryptFinal_ex(c, out.data() + len, &fin) != 1) {
    ERR_clear_error();
    // Clears the unverified plaintext already written, so a caller that ignores the error doesn't
    // find it in the buffer.
    wipe(out.first(n));
    return fail("chacha20-poly1305: message authentication failed");
  }
  return {};
}

}  // namespace cofrix::age::crypto
