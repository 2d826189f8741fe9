// The biometric store as the rest of the program sees it: one secret per
// vault, under "com.mivrak.cofrix.identity.<volume id>".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/secret.h"

namespace cofrix::touchid {

inline const Error ErrTouchIDNotConfigured("Touch ID is not configured for this cofrix volume");
inline const Error ErrTouchIDAuthenticationFailed("Touch ID authentication failed");
inline const Error ErrTouchIDUnsupportedBuild(
    "this cofrix build cannot use Touch ID; macOS requires a signed app bundle with Keychain "
    "entitlements");
inline const Error ErrTouchIDBusy("another Touch ID authorization is already in progress");
inline const Error ErrTouchIDTimedOut("Touch ID authorization timed out");

std::string touchIDIdentifier(const std::string& volumeId);
Result<void> touchIDStore(const std::string& volumeId, const SecretBytes& secret);
Result<SecretBytes> touchIDCopy(const std::string& volumeId, const std::string& reason);
Result<void> touchIDDelete(const std::string& volumeId);
Result<bool> touchIDExists(const std::string& volumeId);
Result<void> requireTouchIDAvailable();

// The error for a native status; frees `text` in every case.
std::optional<Error> touchIDStatusError(int32_t status, char* text);

}  // namespace cofrix::touchid
