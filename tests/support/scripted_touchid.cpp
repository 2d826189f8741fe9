/*
 * Implements the cofrix_touchid_* functions over one shared in-memory script. Store, copy, delete
 * and exists first log the call, then use up a pending scripted outcome, and touch the stored map
 * only when none is left. Copy remembers the buffer it hands out, so that cofrix_free_secret can
 * recognize it and record its return.
 */
#include "support/scripted_touchid.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "touchid/native.h"

namespace cofrix::testing {

ScriptedTouchID& scriptedTouchID() {
  static ScriptedTouchID script;
  return script;
}

void resetScriptedTouchID() { scriptedTouchID() = ScriptedTouchID{}; }

}  // namespace cofrix::testing

namespace {

using cofrix::testing::scriptedTouchID;

// A heap copy, so the text outlives the script entry it came from.
char* copyText(const std::string& s) { return strdup(s.c_str()); }

// The scripted answer, if one is pending; it is used once.
bool scripted(int32_t& status, char** error) {
  auto& s = scriptedTouchID();
  if (s.next.empty()) return false;
  status = s.next.front().status;
  // Copied before pop_front destroys the entry.
  if (s.next.front().text && error) *error = copyText(*s.next.front().text);
  s.next.pop_front();
  return true;
}

}  // namespace

extern "C" {

int32_t cofrix_touchid_available(char** error) {
  auto& s = scriptedTouchID();
  if (!s.available && s.unavailableText && error) *error = copyText(*s.unavailableText);
  return s.available ? 1 : 0;
}

int32_t cofrix_touchid_store(const char* identifier, const uint8_t* secret, int64_t length,
                             char** error) {
  auto& s = scriptedTouchID();
  s.calls.push_back(std::string("store ") + identifier);
  int32_t status = 0;
  // A scripted outcome replaces the store entirely: even a scripted status 0 saves nothing.
  if (scripted(status, error)) return status;
  s.stored[identifier] = std::string(reinterpret_cast<const char*>(secret), length);
  return 0;
}

int32_t cofrix_touchid_copy(const char* identifier, const char* reason, uint8_t** secret,
                            int64_t* length, char** error) {
  auto& s = scriptedTouchID();
  s.calls.push_back(std::string("copy ") + identifier + " " + reason);
  int32_t status = 0;
  if (scripted(status, error)) return status;
  while (s.copyHangs) ::pause();
  // Overwrites whatever was stored under this identifier, so the lookup below succeeds.
  if (s.anySecret) s.stored[identifier] = *s.anySecret;
  auto it = s.stored.find(identifier);
  // 1 means nothing is stored under the identifier, as in delete and exists.
  if (it == s.stored.end()) return 1;
  // At least one byte, because malloc(0) may return null and an empty secret must still give a
  // buffer.
  auto* buffer = static_cast<uint8_t*>(std::malloc(std::max<size_t>(it->second.size(), 1)));
  std::memcpy(buffer, it->second.data(), it->second.size());
  *secret = buffer;
  *length = static_cast<int64_t>(it->second.size());
  s.handedOut = buffer;
  s.handedLength = *length;
  // Each new buffer starts a new record; only the latest one is tracked.
  s.returned = s.wipedOnReturn = false;
  return 0;
}

int32_t cofrix_touchid_delete(const char* identifier, char** error) {
  auto& s = scriptedTouchID();
  s.calls.push_back(std::string("delete ") + identifier);
  int32_t status = 0;
  if (scripted(status, error)) return status;
  return s.stored.erase(identifier) ? 0 : 1;
}

int32_t cofrix_touchid_exists(const char* identifier, char** error) {
  auto& s = scriptedTouchID();
  s.calls.push_back(std::string("exists ") + identifier);
  int32_t status = 0;
  if (scripted(status, error)) return status;
  return s.stored.contains(identifier) ? 0 : 1;
}

// The parent outcome is not used up: it answers every call until the test changes it.
int32_t cofrix_touchid_parent_is_trusted(int32_t, char** error) {
  auto& s = scriptedTouchID();
  if (s.parent.text && error) *error = copyText(*s.parent.text);
  return s.parent.status;
}

int32_t cofrix_touchid_prepare_ui(char**) { return 0; }

void cofrix_free_secret(uint8_t* secret, int64_t length) {
  auto& s = scriptedTouchID();
  if (secret && length > 0) OPENSSL_cleanse(secret, static_cast<size_t>(length));
  // The bytes are checked after the wipe and before the free, while they may still be read.
  if (secret == s.handedOut && length == s.handedLength) {
    s.returned = true;
    s.wipedOnReturn = std::all_of(secret, secret + length, [](uint8_t b) { return b == 0; });
  }
  std::free(secret);
}

}
