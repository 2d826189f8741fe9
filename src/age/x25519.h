// The X25519 recipient type: "age1..." recipients and "AGE-SECRET-KEY-1..." identities.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "age/crypto.h"
#include "age/types.h"

namespace cofrix::age {

class X25519Recipient final : public Recipient {
 public:
  static Result<X25519Recipient> parse(std::string_view text);
  explicit X25519Recipient(const std::array<uint8_t, 32>& publicKey) : publicKey_(publicKey) {}

  std::string toString() const;
  const std::array<uint8_t, 32>& publicKey() const { return publicKey_; }
  Result<std::vector<Stanza>> wrap(const FileKey& fileKey) const override;

  friend bool operator==(const X25519Recipient& a, const X25519Recipient& b) {
    return a.publicKey_ == b.publicKey_;
  }

 private:
  std::array<uint8_t, 32> publicKey_;
};

class X25519Identity final : public Identity {
 public:
  static Result<X25519Identity> generate();
  static Result<X25519Identity> parse(std::string_view text);

  // The "AGE-SECRET-KEY-1..." text, in a buffer that is wiped when dropped.
  SecretBytes toString() const;
  // Whether the secret is kept in the secure heap (locked, out of dumps).
  bool inSecureMemory() const;
  X25519Recipient recipient() const { return X25519Recipient(publicKey_); }
  Result<std::optional<FileKey>> unwrap(std::span<const Stanza> stanzas) const override;

 private:
  X25519Identity() = default;
  static Result<X25519Identity> fromSecret(std::span<const uint8_t, 32> secret);
  Result<std::optional<FileKey>> unwrapOne(const Stanza& s) const;

  // Shared by the copies, in the secure heap once the process has one. The
  // library's key object is made for each use: it keeps its own copy of the
  // secret in the ordinary heap, wiped when it is freed.
  std::shared_ptr<const SecretArray<32>> secret_;
  std::array<uint8_t, 32> publicKey_{};
  // File keys already unwrapped, shared by the copies of this identity and
  // wiped with the last of them, so reopening a file costs no X25519.
  struct Unwrapped;
  std::shared_ptr<Unwrapped> unwrapped_;
};

}  // namespace cofrix::age
