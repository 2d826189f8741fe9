/*
 * Sends edit session commands as the value of an extended attribute on a mount path, and takes
 * such values apart again. A session begins with a fresh random token, which the caller must keep,
 * because ending the session needs the same one.
 */
#include <sys/xattr.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "access/volume.h"
#include "age/crypto.h"
#include "base/text.h"

namespace cofrix::access {
namespace {

// The 16 random bytes become 32 hex digits, the exact length validateEditSessionToken() demands.
constexpr size_t kTokenBytes = 16;

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

Result<void> setCommand(const std::string& mountPath, const std::string& value) {
  // setxattr (not lsetxattr) follows a protected link to its mount path.
  if (::setxattr(mountPath.c_str(), kEditSessionAttribute, value.data(), value.size(), 0) != 0) {
    return fail(Error::fromErrno(errno));
  }
  return {};
}

}  // namespace

Result<void> validateEditSessionToken(std::string_view token) {
  if (token.size() != 2 * kTokenBytes ||
      !std::all_of(token.begin(), token.end(), isHexDigit)) {
    return fail("invalid edit session token");
  }
  return {};
}

Result<EditSessionCommand> parseEditSessionCommand(std::string_view value) {
  EditSessionCommand command;
  if (value.starts_with("begin:")) {
    command.word = "begin";
    value.remove_prefix(6);
  } else if (value.starts_with("end:")) {
    command.word = "end";
    value.remove_prefix(4);
  } else {
    return fail("invalid edit session command");
  }
  // Whatever follows the prefix must be the token and nothing else, so "end:" alone or a trailing
  // line break fails.
  TRY(validateEditSessionToken(value));
  command.token = std::string(value);
  return command;
}

Result<std::string> beginEditSessionAt(const std::string& mountPath) {
  std::array<uint8_t, kTokenBytes> bytes{};
  TRY_WRAP(age::crypto::randomBytes(bytes), "generate edit session token");
  std::string token = hexEncode(bytes);
  // The token is returned only once the attribute is set; on failure the caller gets the error and
  // has no session to end.
  TRY(setCommand(mountPath, "begin:" + token));
  return token;
}

Result<void> endEditSessionAt(const std::string& mountPath, const std::string& token) {
  TRY(validateEditSessionToken(token));
  return setCommand(mountPath, "end:" + token);
}

}  // namespace cofrix::access
