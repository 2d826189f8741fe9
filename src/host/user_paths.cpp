/*
 * Derives the per-user paths from $HOME, read anew at each call, and resolves an executable's path
 * to its real location. Nothing is created here, and a missing home directory fails each path
 * built on it.
 */
#include "host/user_paths.h"

#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdlib>

#include "base/path.h"

namespace cofrix::host {

Result<std::string> homeDirectory() {
  const char* home = std::getenv("HOME");
  // An empty value counts as unset; otherwise the lock path would start at the root.
  if (!home || !*home) return fail("$HOME is not defined");
  return std::string(home);
}

Result<std::string> defaultSettingsPath() {
  std::string home = TRY_WRAP(homeDirectory(), "find user home directory");
  return path::join(home, ".config/cofrix/config.json");
}

Result<std::string> defaultConfigEntry(std::string_view name) {
  return path::join(path::dir(TRY(defaultSettingsPath())), name);
}

Result<std::string> supervisorLockPath() {
  return TRY(homeDirectory()) + "/.config/cofrix/supervisor.lock";
}

Result<std::string> resolveExecutablePath(std::string_view path) {
  std::string p(path);
  char resolved[PATH_MAX];
  if (!realpath(p.c_str(), resolved))
    return failWrap("resolve cofrix executable", Error::fromErrno(errno));
  return std::string(resolved);
}

}  // namespace cofrix::host
