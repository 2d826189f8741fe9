#include "host/user_paths.h"

#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdlib>

#include "base/path.h"

#ifdef __APPLE__
#include <mach-o/dyld.h>

#include <cstring>
#endif

namespace cofrix::host {

Result<std::string> homeDirectory() {
  const char* home = std::getenv("HOME");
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

Result<std::string> currentExecutable() {
#ifdef __APPLE__
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0)
    return fail("resolve cofrix executable: executable path unavailable");
  buf.resize(strlen(buf.c_str()));
  return resolveExecutablePath(buf);
#else
  return resolveExecutablePath("/proc/self/exe");
#endif
}

}  // namespace cofrix::host
