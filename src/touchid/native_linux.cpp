// Linux has no biometric right store: the tier says so honestly. Nothing can
// be stored, so lookups report "nothing stored" and everything else fails.
// The parent check is real: the parent must run this same executable.
#ifndef __APPLE__

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "touchid/native.h"
#include "touchid/parent_check.h"

namespace {

constexpr char kUnavailable[] = "this platform has no Touch ID";

int32_t unavailable(char** error) {
  if (error) *error = strdup(kUnavailable);
  return 4;
}

}  // namespace

extern "C" {

int32_t cofrix_touchid_available(char** error) {
  if (error) *error = strdup(kUnavailable);
  return 0;
}

int32_t cofrix_touchid_store(const char*, const uint8_t*, int64_t, char** error) {
  return unavailable(error);
}

int32_t cofrix_touchid_copy(const char*, const char*, uint8_t**, int64_t*, char**) { return 1; }

int32_t cofrix_touchid_delete(const char*, char**) { return 1; }

int32_t cofrix_touchid_exists(const char*, char**) { return 1; }

int32_t cofrix_touchid_parent_is_trusted(int32_t pid, char** error) {
  auto same = cofrix::touchid::requireSameExecutable(pid);
  if (same) return 0;
  if (error) *error = strdup(same.error().message().c_str());
  return 4;
}

int32_t cofrix_touchid_prepare_ui(char** error) { return unavailable(error); }

void cofrix_free_secret(uint8_t* secret, int64_t length) {
  if (secret && length > 0) OPENSSL_cleanse(secret, static_cast<size_t>(length));
  std::free(secret);
}

}

#endif
