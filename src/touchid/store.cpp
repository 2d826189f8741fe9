/*
 * Turns the flat native calls into Result values. The store, copy, delete and exists calls use a
 * key built from the volume ID, and their status and error text go through touchIDStatusError,
 * which picks the error and frees the text. Delete and exists handle "nothing stored" before that
 * step, because for them it is an ordinary answer.
 */
#include "touchid/store.h"

#include <cstdlib>
#include <optional>

#include "prompt/prompter.h"
#include "touchid/native.h"

namespace cofrix::touchid {
namespace {

// Takes ownership of a native error text.
std::string describe(char* text, const char* fallback) {
  if (!text) return fallback;
  std::string out(text);
  std::free(text);
  return out;
}

constexpr char kUnknown[] = "unknown LocalAuthentication error";

}  // namespace

std::string touchIDIdentifier(const std::string& volumeId) {
  return "com.mivrak.cofrix.identity." + volumeId;
}

std::optional<Error> touchIDStatusError(int32_t status, char* text) {
  if (status == 0) {
    std::free(text);
    return std::nullopt;
  }
  // Taken before the switch so that the text is freed even for statuses 1 and 2, which do not use
  // it.
  std::string why = describe(text, kUnknown);
  switch (status) {
    // Wrapping keeps the base error recognizable: initVolumePreferTouchID, for one, tests for
    // ErrTouchIDUnsupportedBuild with is().
    case 1: return Error::wrapAround("", ErrTouchIDNotConfigured, "; run \"cofrix touchid enable\"");
    case 2: return prompt::ErrAuthorizationCancelled;
    case 3: return Error::wrapAround("", ErrTouchIDAuthenticationFailed, ": " + why);
    case 5: return Error::wrapAround("", ErrTouchIDUnsupportedBuild, ": " + why);
    default: return Error("Touch ID error: " + why);
  }
}

Result<void> touchIDStore(const std::string& volumeId, const SecretBytes& secret) {
  if (secret.empty()) return fail("refusing to store an empty cofrix identity");
  char* text = nullptr;
  // The temporary identifier lives until the whole call has returned, so its c_str() stays valid
  // throughout.
  int32_t status = cofrix_touchid_store(touchIDIdentifier(volumeId).c_str(), secret.data(),
                                        static_cast<int64_t>(secret.size()), &text);
  if (auto e = touchIDStatusError(status, text)) return fail(*e);
  return {};
}

Result<SecretBytes> touchIDCopy(const std::string& volumeId, const std::string& reason) {
  char* text = nullptr;
  uint8_t* secret = nullptr;
  int64_t length = 0;
  int32_t status = cofrix_touchid_copy(touchIDIdentifier(volumeId).c_str(), reason.c_str(),
                                       &secret, &length, &text);
  if (auto e = touchIDStatusError(status, text)) return fail(*e);
  SecretBytes out(secret, secret + length);
  // Must come after the copy into `out`, since it zeroes the native buffer before freeing it.
  cofrix_free_secret(secret, length);
  return out;
}

Result<void> touchIDDelete(const std::string& volumeId) {
  char* text = nullptr;
  int32_t status = cofrix_touchid_delete(touchIDIdentifier(volumeId).c_str(), &text);
  // With nothing stored there is nothing to remove, so 1 becomes 0 and a repeated delete succeeds;
  // the text is still freed below.
  if (status == 1) status = 0;
  if (auto e = touchIDStatusError(status, text)) return fail(*e);
  return {};
}

Result<bool> touchIDExists(const std::string& volumeId) {
  char* text = nullptr;
  int32_t status = cofrix_touchid_exists(touchIDIdentifier(volumeId).c_str(), &text);
  // Caught here because touchIDStatusError would turn it into ErrTouchIDNotConfigured; this path
  // therefore frees the text itself.
  if (status == 1) {
    std::free(text);
    return false;
  }
  if (auto e = touchIDStatusError(status, text)) return fail(*e);
  return true;
}

Result<void> requireTouchIDAvailable() {
  char* text = nullptr;
  // Here 1 means yes, unlike the status codes of the other calls. Passing the value to
  // touchIDStatusError would read 0, which the Linux tier returns for "no Touch ID", as success.
  if (cofrix_touchid_available(&text) == 1) {
    std::free(text);
    return {};
  }
  return fail("Touch ID is unavailable: " +
              describe(text, "Touch ID is unavailable or has no enrolled fingerprints"));
}

}  // namespace cofrix::touchid
