// The pieces every recipient type shares: the file key, stanzas, and the
// recipient and identity contracts.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/secret.h"

namespace cofrix::age {

constexpr size_t kFileKeySize = 16;
using FileKey = SecretArray<kFileKeySize>;

// One recipient stanza; args[0] is the stanza's type.
struct Stanza {
  std::vector<std::string> args;
  std::vector<uint8_t> body;
};

// Shared error values.
inline const Error ErrNoIdentityMatch("no identity matched any of the recipients");
inline const Error ErrIncorrectPassphrase("incorrect passphrase");

class Recipient {
 public:
  virtual ~Recipient() = default;
  virtual Result<std::vector<Stanza>> wrap(const FileKey& fileKey) const = 0;
};

class Identity {
 public:
  virtual ~Identity() = default;
  // The file key from the first stanza addressed to this identity; nothing
  // when none is; an error when one is malformed.
  virtual Result<std::optional<FileKey>> unwrap(std::span<const Stanza> stanzas) const = 0;
};

}  // namespace cofrix::age
