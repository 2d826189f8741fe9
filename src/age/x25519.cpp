/*
 * Converts X25519 keys to and from Bech32 text and wraps file keys for them. Wrapping agrees on a
 * secret between a fresh ephemeral key and the recipient; unwrapping reaches the same secret from
 * the identity's key and the share in the stanza. Both sides derive the wrapping key through
 * wrapKey, so a change there breaks existing stanzas. Successful unwraps go into a memo that
 * copies of an identity share under its mutex.
 */
#include "age/x25519.h"

#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "age/crypto.h"
#include "age/secure_memory.h"
#include "age/encoding.h"

namespace cofrix::age {
namespace {

constexpr std::string_view kRecipientHrp = "age";
// Lower case, as the decoder reports it, although identity text is upper case; parse checks the
// case of the text separately.
constexpr std::string_view kIdentityHrp = "age-secret-key-";
constexpr std::string_view kStanzaType = "X25519";
constexpr std::string_view kWrapInfo = "age-encryption.org/v1/X25519";
// A fixed nonce serves because each wrapping key comes from a fresh ephemeral secret and seals a
// single file key.
constexpr std::array<uint8_t, crypto::kNonceSize> kZeroNonce{};

Result<crypto::Key> wrapKey(const crypto::Key& shared, std::span<const uint8_t, 32> share,
                            std::span<const uint8_t, 32> recipient) {
  // The share comes first, then the recipient. The salt ties the wrapping key to both, and the
  // order must be the same for wrap and unwrapOne.
  std::array<uint8_t, 64> salt;
  std::memcpy(salt.data(), share.data(), 32);
  std::memcpy(salt.data() + 32, recipient.data(), 32);
  return crypto::hkdfSha256(shared.span(), salt, kWrapInfo);
}

bool hasCase(std::string_view s, char first, char last) {
  for (char c : s)
    if (c >= first && c <= last) return true;
  return false;
}

}  // namespace

// A stanza's ephemeral share and wrapped key decide its file key; the
// header MAC still checks that key against the whole header.
struct X25519Identity::Unwrapped {
  using Stanza = std::array<uint8_t, 32 + kFileKeySize + crypto::kTagSize>;
  // Enough for every file a session touches; past it the memo starts over.
  static constexpr size_t kLimit = 4096;

  std::optional<FileKey> find(const Stanza& stanza) {
    std::lock_guard lock(mu);
    auto it = keys.find(stanza);
    if (it == keys.end()) return std::nullopt;
    // Copied out while the lock is held, since another thread's add may clear the map.
    return it->second;
  }
  void add(const Stanza& stanza, const FileKey& key) {
    std::lock_guard lock(mu);
    if (keys.size() >= kLimit) keys.clear();
    try {
      // If two threads missed the same stanza and both unwrapped it, the second emplace leaves the
      // first entry in place.
      keys.emplace(stanza, key);
    } catch (const std::bad_alloc&) {
      // The secure heap is full: the key is unwrapped again next time
      // rather than kept where a dump would find it, or where it would
      // push another identity out of that heap.
    }
  }

  std::mutex mu;
  std::map<Stanza, FileKey, std::less<>, SpareSecureAllocator<std::pair<const Stanza, FileKey>>>
      keys;
};

Result<X25519Recipient> X25519Recipient::parse(std::string_view text) {
  auto decoded = bech32Decode(text);
  if (!decoded) return failWrap("malformed recipient", decoded.error());
  if (decoded->hrp != kRecipientHrp) return fail("malformed recipient: wrong type");
  // Bech32 also allows text that is all upper case, so the decoder alone would accept a second
  // spelling of the same recipient.
  if (hasCase(text, 'A', 'Z')) return fail("malformed recipient: must be lower case");
  if (decoded->data.size() != 32) return fail("malformed recipient: wrong length");
  std::array<uint8_t, 32> key;
  std::memcpy(key.data(), decoded->data.data(), 32);
  return X25519Recipient(key);
}

std::string X25519Recipient::toString() const {
  SecretBytes text = bech32Encode(kRecipientHrp, publicKey_);
  return std::string(asText(text));
}

Result<std::vector<Stanza>> X25519Recipient::wrap(const FileKey& fileKey) const {
  // Drawn anew on each call, so wrapping one file key twice for the same recipient gives two
  // different stanzas.
  SecretArray<32> ephemeral;
  TRY(crypto::randomBytes(ephemeral.span()));
  const crypto::X25519Key key = TRY(crypto::X25519Key::fromScalar(ephemeral.span()));
  const std::array<uint8_t, 32> share = key.publicKey();
  crypto::Key shared = TRY(key.agree(publicKey_));
  crypto::Key wrapping = TRY(wrapKey(shared, share, publicKey_));
  auto aead = TRY(crypto::Aead::create(wrapping));
  // The share travels in the clear as args[1]; the body has room for the 16-byte file key and its
  // tag.
  Stanza s{{std::string(kStanzaType), base64Encode(share)},
           std::vector<uint8_t>(kFileKeySize + crypto::kTagSize)};
  TRY(aead.seal(kZeroNonce, fileKey.span(), s.body));
  return std::vector<Stanza>{std::move(s)};
}

Result<X25519Identity> X25519Identity::fromSecret(std::span<const uint8_t, 32> secret) {
  X25519Identity id;
  // One allocation holds both the reference count and the secret, so the secret itself lies in the
  // allocator's memory. It is filled in before the pointer becomes one to const.
  auto stored = std::allocate_shared<SecretArray<32>>(SecureAllocator<SecretArray<32>>());
  std::memcpy(stored->data(), secret.data(), 32);
  id.secret_ = std::move(stored);
  id.publicKey_ = TRY(crypto::X25519Key::fromScalar(id.secret_->span())).publicKey();
  // Each call makes a new memo: copies of this identity share it, but parsing the same key again
  // starts an empty one.
  id.unwrapped_ = std::allocate_shared<Unwrapped>(SecureAllocator<Unwrapped>());
  return id;
}

Result<X25519Identity> X25519Identity::generate() {
  SecretArray<32> secret;
  TRY(crypto::randomBytes(secret.span()));
  return fromSecret(secret.span());
}

Result<X25519Identity> X25519Identity::parse(std::string_view text) {
  auto decoded = bech32Decode(text);
  // The decoder's message never quotes its input, so no key material leaks into errors.
  if (!decoded) return failWrap("malformed secret key", decoded.error());
  if (decoded->hrp != kIdentityHrp) return fail("malformed secret key: unknown type");
  if (hasCase(text, 'a', 'z')) return fail("malformed secret key: must be upper case");
  if (decoded->data.size() != 32) return fail("malformed secret key: wrong length");
  // The fixed-size span needs exactly 32 bytes, which the length check above ensures.
  return fromSecret(std::span<const uint8_t, 32>(decoded->data.data(), 32));
}

bool X25519Identity::inSecureMemory() const { return inSecureHeap(secret_.get()); }

SecretBytes X25519Identity::toString() const {
  SecretBytes text = bech32Encode(kIdentityHrp, secret_->span());
  // Changed in place, so no second buffer ever holds the secret text; digits and hyphens stay as
  // they are.
  for (uint8_t& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 'a' + 'A');
  return text;
}

// Has three outcomes: an error for a malformed stanza, nothing for one that does not open with
// this key, and otherwise the file key.
Result<std::optional<FileKey>> X25519Identity::unwrapOne(const Stanza& s) const {
  if (s.args.size() != 2) return fail("invalid X25519 recipient stanza: wrong argument count");
  auto share = base64Decode(s.args[1]);
  if (!share || share->size() != 32)
    return fail("invalid X25519 recipient stanza: malformed ephemeral share");
  // Checked before any decryption to deny a partitioning oracle.
  if (s.body.size() != kFileKeySize + crypto::kTagSize)
    return fail("invalid X25519 recipient stanza: wrong body length");
  // Share and body together, so a stanza that differs in either one misses the memo. The length
  // checks above make both copies fit exactly.
  Unwrapped::Stanza memoKey;
  std::memcpy(memoKey.data(), share->data(), 32);
  std::memcpy(memoKey.data() + 32, s.body.data(), s.body.size());
  if (auto known = unwrapped_->find(memoKey)) return known;

  std::span<const uint8_t, 32> sharePoint(share->data(), 32);
  const crypto::X25519Key key = TRY(crypto::X25519Key::fromScalar(secret_->span()));
  auto shared = key.agree(sharePoint);
  if (!shared) return failWrap("invalid X25519 recipient stanza", shared.error());
  crypto::Key wrapping = TRY(wrapKey(*shared, sharePoint, publicKey_));
  auto aead = TRY(crypto::Aead::create(wrapping));
  FileKey fileKey;
  // A failed tag is no error: the stanza may belong to another X25519 recipient, and unwrap goes
  // on to the next. Such misses are not remembered, so they cost an agreement each time.
  if (!aead.open(kZeroNonce, s.body, fileKey.span())) return std::optional<FileKey>();
  unwrapped_->add(memoKey, fileKey);
  return std::optional<FileKey>(fileKey);
}

Result<std::optional<FileKey>> X25519Identity::unwrap(std::span<const Stanza> stanzas) const {
  for (const Stanza& s : stanzas) {
    if (s.args.empty() || s.args[0] != kStanzaType) continue;
    // An error ends the search here, even if a later stanza would have opened.
    auto key = TRY(unwrapOne(s));
    if (key) return key;
  }
  return std::optional<FileKey>();
}

}  // namespace cofrix::age
