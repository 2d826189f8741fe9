// The scrypt (passphrase) recipient type. Its stanza must be the only one in
// a header, so that a passphrase-encrypted file stays authenticated by it.
#pragma once

#include "age/types.h"

namespace cofrix::age {

// The largest work factor the format's parser takes at all.
constexpr unsigned kScryptWorkFactorCeiling = 30;
// What this program writes, and the most it accepts when reading (as the
// age tool does by default).
constexpr unsigned kScryptWorkFactor = 18;
constexpr unsigned kMaxScryptWorkFactor = 22;

class ScryptRecipient final : public Recipient {
 public:
  // workFactor is log2 of scrypt's N, 1 to 30.
  ScryptRecipient(SecretBytes passphrase, unsigned workFactor)
      : passphrase_(std::move(passphrase)), workFactor_(workFactor) {}
  Result<std::vector<Stanza>> wrap(const FileKey& fileKey) const override;

 private:
  SecretBytes passphrase_;
  unsigned workFactor_;
};

class ScryptIdentity final : public Identity {
 public:
  // Stanzas asking for more than maxWorkFactor are refused unopened.
  ScryptIdentity(SecretBytes passphrase, unsigned maxWorkFactor)
      : passphrase_(std::move(passphrase)), maxWorkFactor_(maxWorkFactor) {}
  // Fails with ErrIncorrectPassphrase when the passphrase does not open the stanza.
  Result<std::optional<FileKey>> unwrap(std::span<const Stanza> stanzas) const override;

 private:
  SecretBytes passphrase_;
  unsigned maxWorkFactor_;
};

bool isScryptStanza(const Stanza& s);
// Refuses a header that mixes a scrypt stanza with any other stanza.
Result<void> checkScryptAlone(std::span<const Stanza> stanzas);

}  // namespace cofrix::age
