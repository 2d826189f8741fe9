// The native tier of the biometric store: a flat C interface over the
// platform's framework. Statuses: 0 success, 1 nothing stored, 2 cancelled,
// 3 authentication failed or impossible, 4 other failure, 5 unsupported build.
// Error texts handed out through `error` are malloc'ed; the caller frees them.
#pragma once

#include <cstdint>

extern "C" {

int32_t cofrix_touchid_available(char** error);
int32_t cofrix_touchid_store(const char* identifier, const uint8_t* secret, int64_t length,
                             char** error);
int32_t cofrix_touchid_copy(const char* identifier, const char* reason, uint8_t** secret,
                            int64_t* length, char** error);
int32_t cofrix_touchid_delete(const char* identifier, char** error);
int32_t cofrix_touchid_exists(const char* identifier, char** error);
int32_t cofrix_touchid_parent_is_trusted(int32_t pid, char** error);
int32_t cofrix_touchid_prepare_ui(char** error);
// Overwrites the buffer with zeros, then frees it.
void cofrix_free_secret(uint8_t* secret, int64_t length);

}
