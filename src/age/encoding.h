// The text encodings of the age format: unpadded canonical base64 and Bech32.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/secret.h"

namespace cofrix::age {

std::string base64Encode(std::span<const uint8_t> data);
// Standard alphabet, no padding; refuses anything an encoder would not have
// produced (padding, whitespace, stray low bits in the last character).
std::optional<std::vector<uint8_t>> base64Decode(std::string_view text);
size_t base64EncodedLength(size_t n);

// BIP 173 Bech32 without its length limit. Identities travel through here,
// so every intermediate buffer is a wiped one. The text comes out lower case.
SecretBytes bech32Encode(std::string_view hrp, std::span<const uint8_t> data);
struct Bech32 {
  std::string hrp;  // lower case
  SecretBytes data;
};
Result<Bech32> bech32Decode(std::string_view text);

}  // namespace cofrix::age
