// Processes on macOS, through libproc and dyld: other ones, and this one's
// executable.
#ifdef __APPLE__

#include <libproc.h>
#include <mach-o/dyld.h>
#include <sys/param.h>
#include <sys/proc_info.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "host/process.h"
#include "host/user_paths.h"

namespace cofrix::host {
namespace {

std::optional<proc_bsdinfo> bsdInfo(uint32_t pid) {
  if (pid == 0) return std::nullopt;
  proc_bsdinfo info{};
  // proc_pidinfo returns the number of bytes it filled in; anything but the full structure is
  // taken as failure.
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
  // The ID is looked up as a process ID, in keeping with processOfThread, which returns it
  // unchanged.
  auto info = bsdInfo(tid);
  if (!info) return std::nullopt;
  return ThreadFamily{tid, info->pbi_ppid};
}

std::optional<ProcessIdentity> processIdentity(uint32_t pid) {
  auto info = bsdInfo(pid);
  if (!info || info->pbi_status == SZOMB) return std::nullopt;
  // Seconds and microseconds are folded into one number, so 12 s and 345 µs become 12000345. Two
  // runs that reuse a PID within the same second still differ.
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
  // stat sees the file that stands at the path now, so a program replaced there gives another
  // inode although the path is equal.
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return ExecutableIdentity{std::move(path), static_cast<uint64_t>(st.st_dev),
                            static_cast<uint64_t>(st.st_ino)};
}

std::string processName(uint32_t pid) {
  char buf[2 * MAXCOMLEN + 1];
  if (pid == 0 || ::proc_name(static_cast<int>(pid), buf, sizeof buf) <= 0) return "";
  return buf;
}

std::string processArgument(uint32_t pid, size_t index) {
  if (pid == 0) return "";
  // argc, the executable's path and its padding, then the words.
  int mib[3] = {CTL_KERN, KERN_PROCARGS2, static_cast<int>(pid)};
  // ARG_MAX bounds the arguments and environment of a process together; sysctl then sets `size` to
  // what it really wrote.
  std::string buf(ARG_MAX, '\0');
  size_t size = buf.size();
  if (::sysctl(mib, 3, buf.data(), &size, nullptr, 0) != 0 || size < sizeof(int)) return "";
  int argc = 0;
  std::memcpy(&argc, buf.data(), sizeof argc);
  // The environment follows the arguments in this buffer, and without this bound a large index
  // would return one of its strings.
  if (index >= static_cast<size_t>(argc)) return "";
  std::string_view rest(buf.data() + sizeof argc, size - sizeof argc);
  // Drops the executable's path, then its padding of zero bytes. From "/bin/ls", padding, "ls",
  // "-l" with argc 2, index 0 gives "ls" and index 1 gives "-l". Without a terminator find returns
  // npos, which min turns into the whole rest.
  rest.remove_prefix(std::min(rest.find('\0'), rest.size()));
  while (rest.starts_with('\0')) rest.remove_prefix(1);
  for (size_t i = 0; i < index && !rest.empty(); ++i) {
    rest.remove_prefix(std::min(rest.find('\0') + 1, rest.size()));
  }
  return std::string(rest.substr(0, rest.find('\0')));
}

Result<bool> thisProcessIsTraced() {
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, ::getpid()};
  kinfo_proc info{};
  size_t size = sizeof info;
  if (::sysctl(mib, 4, &info, &size, nullptr, 0) != 0) return failErrno("sysctl kern.proc.pid");
  // The kernel keeps P_TRACED set in the process's flags while a debugger is attached.
  return (info.kp_proc.p_flag & P_TRACED) != 0;
}

// Device and inode are compared instead of paths, so the same file reached under two names still
// matches. A process that cannot be read gives an error, not false, and callers can tell "another
// program" from "unknown".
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
  // With no room offered, this first call fails by design and stores the needed size, terminator
  // included, in `size`.
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0)
    return fail("resolve cofrix executable: executable path unavailable");
  // Cuts the string at its terminator; the zero bytes after it would otherwise remain part of the
  // path handed on.
  buf.resize(strlen(buf.c_str()));
  return resolveExecutablePath(buf);
}

}  // namespace cofrix::host

#endif
