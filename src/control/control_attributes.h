// The control attributes: extended attributes that a command sets on a
// file's mount path to tell the service something about that file. The
// service acts on them and never stores them. Names, value grammar, and the
// command side's setters live here; the service side parses with the same
// functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace cofrix::control {

// The value is the file's own mount path: the service records the protected
// link that points there.
inline constexpr char kLinkTargetAttribute[] = "com.mivrak.cofrix.link-target";
inline constexpr size_t kMaxLinkTarget = 4096;

// "begin:<token>" or "end:<token>", the token 32 hexadecimal digits: an
// edit session of the calling process starts or ends. "editor:<token>:<pid>":
// the session's owner names the editor it started for it, a child of its own.
inline constexpr char kEditSessionAttribute[] = "com.mivrak.cofrix.edit-session";

// Set on a file's mount path with the value "keep": the service keeps the
// stored contents as an earlier version before new ones replace them.
inline constexpr char kKeepVersionAttribute[] = "com.mivrak.cofrix.keep-version";

// Set on the mount's root: "restore:<id>:<host path>" makes a kept version
// the stored file of that host path; "delete:<id>" deletes it for good.
inline constexpr char kTrashAttribute[] = "com.mivrak.cofrix.trash";

// Set on the mount's root by a cofrix command, with an empty value: the
// service learns that the calling process runs this very program, and which
// command, while the command lets its executable be read.
inline constexpr char kOwnCommandAttribute[] = "com.mivrak.cofrix.own-command";

struct TrashCommand {
  std::string word;  // "restore" or "delete"
  std::string id;
  std::string hostPath;  // absolute and clean; restore only
};
Result<TrashCommand> parseTrashCommand(std::string_view value);

// The cleaned path a link-target value names; fails on an empty value, one
// over kMaxLinkTarget bytes or one holding a NUL.
Result<std::string> parseLinkTarget(std::string_view value);

struct EditSessionCommand {
  std::string word;  // "begin", "end" or "editor"
  std::string token;
  uint32_t editor = 0;  // "editor" only
};
Result<EditSessionCommand> parseEditSessionCommand(std::string_view value);
Result<void> validateEditSessionToken(std::string_view token);

// The command side: each sets its attribute on a file's mount path (a
// protected link is followed to it) and fails with the call's errno.
Result<void> markProtectedLink(const std::string& mountPath);
// The new session's token.
Result<std::string> beginEditSessionAt(const std::string& mountPath);
Result<void> endEditSessionAt(const std::string& mountPath, const std::string& token);
Result<void> setEditSessionEditorAt(const std::string& mountPath, const std::string& token,
                                    uint32_t editorPid);
// Tells the service, through the mount at `mountPoint`, that this process
// is the cofrix command it is: a hardened command calls it before it holds
// any secret (see host::ExecutableWindow).
Result<void> announceThisCommand(const std::string& mountPoint);
Result<void> keepVersionAt(const std::string& mountPath);
Result<void> restoreKeptVersion(const std::string& mountPoint, const std::string& id,
                                const std::string& hostPath);
Result<void> deleteKeptVersion(const std::string& mountPoint, const std::string& id);

}  // namespace cofrix::control
