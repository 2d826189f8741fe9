/*
 * Builds and parses the short text commands that travel as extended attribute values between a
 * cofrix command and the service. The setters join a word, a token or id and sometimes a path or
 * process id with colons; the parsers split them again and refuse what does not fit exactly. An
 * edit session starts with beginEditSessionAt, whose token the later editor and end calls must
 * present. No state is kept here between calls.
 */
#include "control/control_attributes.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>

#include "age/crypto.h"
#include "base/path.h"
#include "base/text.h"
#include "host/extended_attribute.h"
#include "host/hardening.h"
#include "host/write_access.h"

namespace cofrix::control {
namespace {

constexpr size_t kTokenBytes = 16;

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The kernel lets only a writer set an attribute; a read-only file keeps
// its mode all the same.
Result<void> setAttribute(const std::string& mountPath, const char* name, std::string_view value) {
  host::WriteAccess access = TRY(host::WriteAccess::acquire(mountPath));
  auto set = host::setExtendedAttribute(mountPath, name, value);
  // Restored before the outcome is looked at, so a failed set also gives the access back. If both
  // fail, the set's error is the one reported.
  auto restored = access.restore();
  if (!set) return set;
  return restored;
}

}  // namespace

Result<std::string> parseLinkTarget(std::string_view value) {
  // The limit applies to the raw value, before cleaning.
  if (value.empty() || value.size() > kMaxLinkTarget || value.find('\0') != std::string_view::npos)
    return fail("invalid link target");
  return path::clean(value);
}

Result<void> validateEditSessionToken(std::string_view token) {
  if (token.size() != 2 * kTokenBytes || !std::all_of(token.begin(), token.end(), isHexDigit)) {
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
  } else if (value.starts_with("editor:")) {
    command.word = "editor";
    value.remove_prefix(7);
    // The token holds no colon, so the first one ends it: "editor:<token>:42" leaves 42 as the
    // process id.
    const size_t colon = value.find(':');
    if (colon == std::string_view::npos) return fail("invalid edit session command");
    const std::string_view pid = value.substr(colon + 1);
    auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), command.editor);
    // The whole rest must be one decimal number that fits 32 bits: "42x" stops early, an empty one
    // or 4294967296 sets ec, and 0 names no process.
    if (ec != std::errc() || end != pid.data() + pid.size() || command.editor == 0)
      return fail("invalid edit session command");
    value = value.substr(0, colon);
  } else {
    return fail("invalid edit session command");
  }
  // In all three forms only the token is left in value by now, so one check covers them.
  TRY(validateEditSessionToken(value));
  command.token = std::string(value);
  return command;
}

Result<TrashCommand> parseTrashCommand(std::string_view value) {
  const Error invalid("invalid trash command");
  // The limit covers the whole command: "restore:", the id and its colon take 25 bytes, leaving
  // 4071 for the host path.
  if (value.size() > kMaxLinkTarget || value.find('\0') != std::string_view::npos) return fail(invalid);
  TrashCommand command;
  const size_t colon = value.find(':');
  if (colon == std::string_view::npos) return fail(invalid);
  command.word = std::string(value.substr(0, colon));
  value.remove_prefix(colon + 1);
  if (command.word == "delete") {
    command.id = std::string(value);
  } else if (command.word == "restore") {
    // Only the first colon after the word separates, so a host path may contain colons itself.
    const size_t at = value.find(':');
    if (at == std::string_view::npos) return fail(invalid);
    command.id = std::string(value.substr(0, at));
    command.hostPath = std::string(value.substr(at + 1));
    // An unclean path is refused rather than rewritten, since the service appends it as it stands
    // to its files directory.
    if (!command.hostPath.starts_with('/') || path::clean(command.hostPath) != command.hostPath ||
        command.hostPath == "/")
      return fail(invalid);
  } else {
    return fail(invalid);
  }
  // Checked last for both words; this also catches the empty id of "delete:".
  if (command.id.size() != 16 || !std::all_of(command.id.begin(), command.id.end(), isHexDigit))
    return fail(invalid);
  return command;
}

Result<void> keepVersionAt(const std::string& mountPath) {
  return host::setExtendedAttribute(mountPath, kKeepVersionAttribute, "keep");
}

Result<void> restoreKeptVersion(const std::string& mountPoint, const std::string& id,
                                const std::string& hostPath) {
  return host::setExtendedAttribute(mountPoint, kTrashAttribute, "restore:" + id + ":" + hostPath);
}

Result<void> deleteKeptVersion(const std::string& mountPoint, const std::string& id) {
  return host::setExtendedAttribute(mountPoint, kTrashAttribute, "delete:" + id);
}

// The service accepts the value only if it is the file's own mounted path and a link at the host
// path already points there, so the link must be made first.
Result<void> markProtectedLink(const std::string& mountPath) {
  return setAttribute(mountPath, kLinkTargetAttribute, mountPath);
}

Result<std::string> beginEditSessionAt(const std::string& mountPath) {
  std::array<uint8_t, kTokenBytes> bytes{};
  TRY_WRAP(age::crypto::randomBytes(bytes), "generate edit session token");
  // 16 random bytes become 32 digits, the length validateEditSessionToken demands.
  std::string token = hexEncode(bytes);
  TRY(setAttribute(mountPath, kEditSessionAttribute, "begin:" + token));
  return token;
}

Result<void> endEditSessionAt(const std::string& mountPath, const std::string& token) {
  // A malformed token fails here, before write access to the file is acquired.
  TRY(validateEditSessionToken(token));
  return setAttribute(mountPath, kEditSessionAttribute, "end:" + token);
}

Result<void> setEditSessionEditorAt(const std::string& mountPath, const std::string& token,
                                    uint32_t editorPid) {
  TRY(validateEditSessionToken(token));
  return setAttribute(mountPath, kEditSessionAttribute,
                      "editor:" + token + ":" + std::to_string(editorPid));
}

Result<void> announceThisCommand(const std::string& mountPoint) {
  host::ExecutableWindow window = TRY(host::ExecutableWindow::open());
  auto announced = host::setExtendedAttribute(mountPoint, kOwnCommandAttribute, "");
  // Closed before the announcement's result is examined, so that no outcome leaves the window
  // open. A failure to close is returned ahead of the announcement's own error.
  TRY(window.close());
  if (!announced &&
      (announced.error().errnum() == EPERM || announced.error().errnum() == ENOTSUP)) {
    return fail(Error::wrapAround("the cofrix service does not know this program as its own (",
                                  announced.error(),
                                  "); run \"cofrix reload\" so that it runs this one"));
  }
  if (!announced)
    return failWrap("tell the cofrix service which command this is", announced.error());
  return {};
}

}  // namespace cofrix::control
