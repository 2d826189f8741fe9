#include <fcntl.h>
#include <unistd.h>
#ifdef __APPLE__
#include <libproc.h>
#include <sys/proc_info.h>
#endif

#include <algorithm>
#include <charconv>
#include <climits>
#include <string>
#include <string_view>

#include "base/unique_fd.h"
#include "host/process.h"

namespace cofrix::host {

uint32_t processOfThread(uint32_t tid) {
#ifdef __APPLE__
  // macFUSE already names the process.
  return tid;
#else
  if (tid == 0) return 0;
  const std::string path = "/proc/" + std::to_string(tid) + "/status";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return tid;
  // "Tgid:" is among the first lines.
  char buf[512];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n <= 0) return tid;
  std::string_view text(buf, static_cast<size_t>(n));
  constexpr std::string_view kKey = "\nTgid:";
  const size_t at = text.find(kKey);
  if (at == std::string_view::npos) return tid;
  text.remove_prefix(at + kKey.size());
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  uint32_t tgid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), tgid);
  if (ec != std::errc() || tgid == 0) return tid;
  return tgid;
#endif
}

#ifdef __APPLE__

std::optional<ProcessIdentity> processIdentity(uint32_t pid) {
  if (pid == 0) return std::nullopt;
  proc_bsdinfo info{};
  if (::proc_pidinfo(static_cast<int>(pid), PROC_PIDTBSDINFO, 0, &info, sizeof info) !=
      static_cast<int>(sizeof info)) {
    return std::nullopt;
  }
  if (info.pbi_status == SZOMB) return std::nullopt;
  return ProcessIdentity{pid, info.pbi_start_tvsec * 1000000 + info.pbi_start_tvusec};
}

std::string processExecutable(uint32_t pid) {
  char buf[PROC_PIDPATHINFO_MAXSIZE];
  if (pid == 0 || ::proc_pidpath(static_cast<int>(pid), buf, sizeof buf) <= 0) return "";
  return buf;
}

#else

std::optional<ProcessIdentity> processIdentity(uint32_t pid) {
  if (pid == 0) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buf[1024];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  std::string_view text(buf, static_cast<size_t>(n));
  // The program's name may hold anything, parentheses too: fields start
  // after the last ')'. The state is the first, the start time the 20th.
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  text.remove_prefix(close + 1);
  uint64_t started = 0;
  for (int field = 0; field < 20; ++field) {
    while (text.starts_with(' ')) text.remove_prefix(1);
    const size_t end = std::min(text.find(' '), text.size());
    const std::string_view value = text.substr(0, end);
    if (field == 0 && (value == "Z" || value == "X")) return std::nullopt;
    if (field == 19) {
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), started);
      if (ec != std::errc() || p != value.data() + value.size()) return std::nullopt;
    }
    text.remove_prefix(end);
  }
  return ProcessIdentity{pid, started};
}

std::string processExecutable(uint32_t pid) {
  if (pid == 0) return "";
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<size_t>(n) >= target.size()) return "";
  target.resize(static_cast<size_t>(n));
  return target;
}

#endif

bool stillRunning(const ProcessIdentity& process) {
  auto now = processIdentity(process.pid);
  return now && *now == process;
}

}  // namespace cofrix::host
