/*
 * Wraps a file key under a passphrase and unwraps it again. Wrapping draws a salt, derives a key
 * with scrypt and seals the file key into the stanza body, with the salt and work factor as
 * arguments. Unwrapping checks the stanza's shape first, since the derivation is the costly step,
 * then derives the same key and opens the body.
 */
#include "age/scrypt.h"

#include <cstring>

#include "age/crypto.h"
#include "age/encoding.h"

namespace cofrix::age {
namespace {

constexpr std::string_view kStanzaType = "scrypt";
constexpr std::string_view kSaltLabel = "age-encryption.org/v1/scrypt";
constexpr size_t kSaltSize = 16;
// A constant nonce relies on each key sealing once: wrap draws a new salt, and so derives a new
// key, every time.
constexpr std::array<uint8_t, crypto::kNonceSize> kZeroNonce{};

Result<crypto::Key> wrapKey(const SecretBytes& passphrase, std::span<const uint8_t> salt,
                            unsigned workFactor) {
  // The stanza carries the bare salt, so both directions must add the label here to reach the same
  // key.
  std::vector<uint8_t> labelled(kSaltLabel.begin(), kSaltLabel.end());
  labelled.insert(labelled.end(), salt.begin(), salt.end());
  return crypto::scrypt(passphrase, labelled, workFactor);
}

// Decimal, no leading zeros, within [1, limit].
Result<unsigned> parseWorkFactor(std::string_view text, unsigned limit) {
  if (text.empty() || text[0] == '0' || text.find_first_not_of("0123456789") != text.npos)
    return fail("invalid scrypt stanza: malformed work factor");
  unsigned value = 0;
  // Three digits are enough to judge any input and cannot overflow: "18" gives 18, while "1000000"
  // stops at 100 and is refused for its length.
  for (char c : text.substr(0, 3)) value = value * 10 + static_cast<unsigned>(c - '0');
  if (text.size() > 2 || value > limit) return fail("scrypt work factor is too large");
  return value;
}

}  // namespace

bool isScryptStanza(const Stanza& s) { return !s.args.empty() && s.args[0] == kStanzaType; }

Result<void> checkScryptAlone(std::span<const Stanza> stanzas) {
  if (stanzas.size() > 1)
    for (const Stanza& s : stanzas)
      if (isScryptStanza(s)) return fail("an scrypt recipient must be the only one in a file");
  return {};
}

Result<std::vector<Stanza>> ScryptRecipient::wrap(const FileKey& fileKey) const {
  if (workFactor_ < 1 || workFactor_ > kScryptWorkFactorCeiling)
    return fail("scrypt work factor out of range");
  std::array<uint8_t, kSaltSize> salt{};
  TRY(crypto::randomBytes(salt));
  crypto::Key key = TRY(wrapKey(passphrase_, salt, workFactor_));
  auto aead = TRY(crypto::Aead::create(key));
  Stanza s{{std::string(kStanzaType), base64Encode(salt), std::to_string(workFactor_)},
           std::vector<uint8_t>(kFileKeySize + crypto::kTagSize)};
  TRY(aead.seal(kZeroNonce, fileKey.span(), s.body));
  return std::vector<Stanza>{std::move(s)};
}

Result<std::optional<FileKey>> ScryptIdentity::unwrap(std::span<const Stanza> stanzas) const {
  TRY(checkScryptAlone(stanzas));
  // An empty optional means the header is not for this identity, as opposed to an error in a
  // scrypt stanza.
  if (stanzas.size() != 1 || !isScryptStanza(stanzas[0])) return std::optional<FileKey>();
  const Stanza& s = stanzas[0];
  if (s.args.size() != 3) return fail("invalid scrypt stanza: wrong argument count");
  auto salt = base64Decode(s.args[1]);
  if (!salt || salt->size() != kSaltSize) return fail("invalid scrypt stanza: malformed salt");
  // Each step up doubles scrypt's memory, so the limit is applied before wrapKey runs.
  unsigned workFactor = TRY(parseWorkFactor(s.args[2], std::min(maxWorkFactor_, kScryptWorkFactorCeiling)));
  if (s.body.size() != kFileKeySize + crypto::kTagSize)
    return fail("invalid scrypt stanza: wrong body length");
  crypto::Key key = TRY(wrapKey(passphrase_, *salt, workFactor));
  auto aead = TRY(crypto::Aead::create(key));
  FileKey fileKey;
  // A damaged salt or body fails here too and gives the same error as a wrong passphrase.
  if (!aead.open(kZeroNonce, s.body, fileKey.span())) return fail(ErrIncorrectPassphrase);
  return std::optional<FileKey>(fileKey);
}

}  // namespace cofrix::age
