// The Ed25519 signature over a release's SHA256SUMS, which is what vouches
// for the checksums (and so for the asset) on platforms without a package
// signature of their own.
#pragma once

#include <string_view>

#include "base/error.h"

namespace cofrix::update {

// `publicKey` is the raw 32-byte Ed25519 key as 64 hexadecimal digits;
// `signature` the raw 64 bytes of the detached signature over `signed_`.
Result<void> verifyReleaseSignature(std::string_view publicKey, std::string_view signedBytes,
                                    std::string_view signature);

}  // namespace cofrix::update
