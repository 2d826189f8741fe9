// The identity's plaintext record, {"version":1,"volumeId":"...","identity":"..."}.
// It is read and written here by hand so that the identity text only ever
// lives in wiped buffers; a general JSON library keeps copies of what it parses.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/secret.h"

namespace cofrix::vault {

struct PrivateConfig {
  int64_t version = 0;
  std::string volumeId;
  SecretBytes identity;
};

// Compact JSON: members in this order, no white space, no final newline.
SecretBytes encodePrivateConfig(int64_t version, std::string_view volumeId,
                                std::string_view identity);

// One JSON object; member names matched without regard to letter case,
// unknown members skipped, wrong types refused.
Result<PrivateConfig> decodePrivateConfig(const SecretBytes& bytes);

}  // namespace cofrix::vault
