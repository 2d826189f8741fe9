// Processes on Linux, read from /proc: other ones, and this one's executable.
#ifdef __linux__

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <string>
#include <string_view>

#include "base/unique_fd.h"
#include "host/process.h"
#include "host/user_paths.h"

namespace cofrix::host {

namespace {

// The number after `key` ("\nTgid:") in a status file's text.
std::optional<uint32_t> statusNumber(std::string_view text, std::string_view key) {
  // The newline at the head of the key ties the match to the start of a line, so the same word
  // inside another field's value is passed over.
  const size_t at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  text.remove_prefix(at + key.size());
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  uint32_t value = 0;
  // Parsing stops at the first character that is not a digit: "\t1234\n" gives 1234. No digit at
  // all, or a number too big for 32 bits, sets ec and yields nothing.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc()) return std::nullopt;
  return value;
}

}  // namespace

// Works for any thread, not just a main one: /proc opens under a thread's ID too, and Tgid there
// is the process it belongs to.
std::optional<ThreadFamily> threadFamily(uint32_t tid) {
  if (tid == 0) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(tid) + "/status";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  // "Tgid:" and "PPid:" are among the first lines.
  char buf[512];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  const std::string_view text(buf, static_cast<size_t>(n));
  auto pid = statusNumber(text, "\nTgid:");
  auto parent = statusNumber(text, "\nPPid:");
  // A parent of 0 is accepted, since the first process has none, while a process ID of 0 is
  // refused.
  if (!pid || *pid == 0 || !parent) return std::nullopt;
  return ThreadFamily{*pid, *parent};
}

// Falls back to the ID it was given when the thread cannot be read, so a caller cannot tell that
// case from a main thread.
uint32_t processOfThread(uint32_t tid) {
  auto family = threadFamily(tid);
  return family ? family->pid : tid;
}

// Pairs the PID with its start time, so that two readings compare equal only for the same run and
// a reused PID shows up as another process.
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
  // Counted from the state as 0: in "7 (a) b) S 1 ..." the text left is " S 1 ...", so field 0 is
  // "S" and field 1 the parent. Field 19 is the 22nd of the whole line, as the PID and the name
  // come before.
  for (int field = 0; field < 20; ++field) {
    while (text.starts_with(' ')) text.remove_prefix(1);
    // Without a further space the value runs to the end of the text. A line that is too short
    // leaves it empty, and the number check at field 19 then fails.
    const size_t end = std::min(text.find(' '), text.size());
    const std::string_view value = text.substr(0, end);
    // A zombie or dead process still has its entry in /proc but runs no more, so it counts as
    // gone.
    if (field == 0 && (value == "Z" || value == "X")) return std::nullopt;
    if (field == 19) {
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), started);
      if (ec != std::errc() || p != value.data() + value.size()) return std::nullopt;
    }
    text.remove_prefix(end);
  }
  return ProcessIdentity{pid, started};
}

// Gives an empty string both for a process that is gone and for one whose link may not be read.
std::string processExecutable(uint32_t pid) {
  if (pid == 0) return "";
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  // readlink cuts a long target silently and adds no terminator, so a result that fills the buffer
  // may be incomplete and is dropped.
  if (n <= 0 || static_cast<size_t>(n) >= target.size()) return "";
  target.resize(static_cast<size_t>(n));
  return target;
}

std::optional<ExecutableIdentity> executableIdentity(uint32_t pid) {
  std::string path = processExecutable(pid);
  if (path.empty()) return std::nullopt;
  // Through the process's own link: the file it runs, even when the path
  // now names another.
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  struct stat st {};
  if (::stat(link.c_str(), &st) != 0) return std::nullopt;
  // Device and inode go together, because inode numbers are unique only within one file system.
  return ExecutableIdentity{std::move(path), static_cast<uint64_t>(st.st_dev),
                            static_cast<uint64_t>(st.st_ino)};
}

std::string processName(uint32_t pid) {
  if (pid == 0) return "";
  const std::string path = "/proc/" + std::to_string(pid) + "/comm";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return "";
  char buf[64];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n <= 0) return "";
  std::string name(buf, static_cast<size_t>(n));
  // The kernel ends the name with one newline; just that one goes, and a newline within the name
  // stays.
  if (name.ends_with('\n')) name.pop_back();
  return name;
}

// Words are separated by NUL bytes, and index 0 is the program's own word. For
// "cofrix\0encrypt\0a\0" and index 1 the loop drops 7 bytes, and "encrypt" is what stands before
// the next NUL. An index past the last word gives an empty string.
std::string processArgument(uint32_t pid, size_t index) {
  if (pid == 0) return "";
  const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return "";
  // The first words are all that is ever asked for.
  char buf[4096];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n <= 0) return "";
  std::string_view words(buf, static_cast<size_t>(n));
  for (size_t i = 0; i < index; ++i) {
    const size_t end = words.find('\0');
    if (end == std::string_view::npos) return "";
    words.remove_prefix(end + 1);
  }
  return std::string(words.substr(0, words.find('\0')));
}

// TracerPid is 0 when nothing traces the process. A failure to find out is an error of its own,
// never a plain false.
Result<bool> thisProcessIsTraced() {
  UniqueFd fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  if (!fd) return failErrno("open /proc/self/status");
  char buf[4096];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n <= 0) return failErrno("read /proc/self/status");
  auto tracer = statusNumber(std::string_view(buf, static_cast<size_t>(n)), "\nTracerPid:");
  if (!tracer) return fail("no TracerPid in /proc/self/status");
  return *tracer != 0;
}

Result<bool> runsThisExecutable(uint32_t pid) {
  if (pid == 0) return fail("invalid process ID 0");
  // The files themselves, not their paths: a program replaced since it
  // started is another program.
  const std::string theirs = "/proc/" + std::to_string(pid) + "/exe";
  struct stat other {}, self {};
  // stat follows the link to the running file itself. A refusal or a process that is gone comes
  // back as an error, which callers must keep apart from false.
  if (::stat(theirs.c_str(), &other) != 0) return failErrno("stat " + theirs);
  if (::stat("/proc/self/exe", &self) != 0) return failErrno("stat /proc/self/exe");
  return other.st_dev == self.st_dev && other.st_ino == self.st_ino;
}

Result<std::string> currentExecutable() {
  return resolveExecutablePath("/proc/self/exe");
}

}  // namespace cofrix::host

#endif
