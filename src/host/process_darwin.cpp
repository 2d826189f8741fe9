// Processes on macOS, through libproc and dyld: other ones, and this one's
// executable.
#ifdef __APPLE__

#include <libproc.h>
#include <mach-o/dyld.h>
#include <sys/proc_info.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "host/process.h"
#include "host/user_paths.h"

namespace cofrix::host {
namespace {

std::optional<proc_bsdinfo> bsdInfo(uint32_t pid) {
  if (pid == 0) return std::nullopt;
  proc_bsdinfo info{};
  if (::proc_pidinfo(static_cast<int>(pid), PROC_PIDTBSDINFO, 0, &info, sizeof info) !=
      static_cast<int>(sizeof info)) {
    return std::nullopt;
  }
  return info;
}

}  // namespace

uint32_t processOfThread(uint32_t tid) {
  // macFUSE already names the process.
  return tid;
}

std::optional<ThreadFamily> threadFamily(uint32_t tid) {
  auto info = bsdInfo(tid);
  if (!info) return std::nullopt;
  return ThreadFamily{tid, info->pbi_ppid};
}

std::optional<ProcessIdentity> processIdentity(uint32_t pid) {
  auto info = bsdInfo(pid);
  if (!info || info->pbi_status == SZOMB) return std::nullopt;
  return ProcessIdentity{pid, info->pbi_start_tvsec * 1000000 + info->pbi_start_tvusec};
}

std::string processExecutable(uint32_t pid) {
  char buf[PROC_PIDPATHINFO_MAXSIZE];
  if (pid == 0 || ::proc_pidpath(static_cast<int>(pid), buf, sizeof buf) <= 0) return "";
  return buf;
}

std::optional<ExecutableIdentity> executableIdentity(uint32_t pid) {
  std::string path = processExecutable(pid);
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return ExecutableIdentity{std::move(path), static_cast<uint64_t>(st.st_dev),
                            static_cast<uint64_t>(st.st_ino)};
}

Result<bool> runsThisExecutable(uint32_t pid) {
  if (pid == 0) return fail("invalid process ID 0");
  const std::string theirs = processExecutable(pid);
  if (theirs.empty()) return fail("process " + std::to_string(pid) + " is gone or unreadable");
  const std::string mine = TRY(currentExecutable());
  struct stat other {}, self {};
  if (::stat(theirs.c_str(), &other) != 0) return failErrno("stat " + theirs);
  if (::stat(mine.c_str(), &self) != 0) return failErrno("stat " + mine);
  return other.st_dev == self.st_dev && other.st_ino == self.st_ino;
}

Result<std::string> currentExecutable() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0)
    return fail("resolve cofrix executable: executable path unavailable");
  buf.resize(strlen(buf.c_str()));
  return resolveExecutablePath(buf);
}

}  // namespace cofrix::host

#endif
