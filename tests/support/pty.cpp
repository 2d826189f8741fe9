/*
 * Runs test programs and C++ bodies in child processes, with or without a pseudo-terminal, and
 * turns their wait status into a result. The parent holds the master end of the terminal and must
 * keep reading it while it waits, since a child blocks once the terminal's buffer is full. A
 * forked body returns its string through a separate pipe, so it doesn't mix with terminal output.
 * End of file on that pipe is followed by waitpid, and the string counts only if the exit code is
 * 0.
 */
#include "support/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <string>

namespace cofrix::testing {
namespace {

// The pointers borrow from argv, which must outlive the vector; the closing null ends the list for
// execv.
std::vector<char*> cArgs(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const std::string& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

int exitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Counts matches that don't overlap: "aa" occurs twice in "aaaa". The needle must not be empty, or
// the search would never advance.
size_t countOf(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size()))
    ++n;
  return n;
}

// Polls the terminal's mode until echo is off or the deadline passes.
void waitForEchoOff(int master, std::chrono::steady_clock::time_point until) {
  termios mode{};
  while (::tcgetattr(master, &mode) == 0 && (mode.c_lflag & ECHO) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

// Waits without a deadline. Standard error stays the test's own, so the program's messages appear
// in the test log.
RunResult run(const std::vector<std::string>& argv, const std::string& stdinPath,
              const std::string& stdoutPath) {
  auto args = cArgs(argv);
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(stdinPath.empty() ? "/dev/null" : stdinPath.c_str(), O_RDONLY);
    int out = open(stdoutPath.empty() ? "/dev/null" : stdoutPath.c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // 126 tells a failed redirection from 127, a program that could not be started.
    if (in < 0 || out < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return {exitCodeOf(status), {}};
}

RunResult runOnTerminal(const std::vector<std::string>& argv,
                        const std::vector<std::string>& answers, const std::string& prompt,
                        std::chrono::seconds deadline) {
  auto args = cArgs(argv);
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    execv(args[0], args.data());
    _exit(127);
  }
  RunResult result;
  size_t answered = 0;
  auto until = std::chrono::steady_clock::now() + deadline;
  bool timedOut = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{master, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the deadline decides.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      break;  // EIO: the program closed the terminal
    }
    result.output.append(buf, static_cast<size_t>(n));
    // Counting over the whole output finds a prompt even when two reads split it. With two prompts
    // shown and one answered, 1 < 2 types answers[1].
    while (answered < answers.size() && answered < countOf(result.output, prompt)) {
      // Programs that print their prompt before hiding the input (the age
      // tool does) would echo an answer typed too early.
      waitForEchoOff(master, until);
      std::string line = answers[answered++] + "\n";
      if (write(master, line.data(), line.size()) < 0) break;
    }
  }
  // Without the kill, waitpid would wait on a program that may never end.
  if (timedOut) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  // Closed only after the child is reaped: closing the master hangs up the terminal, and SIGHUP
  // could replace the real exit code.
  close(master);
  result.exitCode = timedOut ? -1 : exitCodeOf(status);
  return result;
}

namespace {

// Hands what body returned to the parent through fd, then ends the child
// without running the test framework's exit handlers.
[[noreturn]] void finishChild(const std::function<std::string()>& body, int fd) {
  // Exit codes: 0 when the whole string was written, 1 when body threw, 2 when the pipe write
  // failed.
  int code = 0;
  try {
    std::string out = body();
    // A pipe may take only part of a long string, so writing resumes at `done`.
    for (size_t done = 0; done < out.size();) {
      ssize_t n = write(fd, out.data() + done, out.size() - done);
      if (n <= 0) _exit(2);
      done += static_cast<size_t>(n);
    }
  } catch (...) {
    code = 1;
  }
  _exit(code);
}

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as no limit.
int msLeft(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Reads fd to its end into out; false at the deadline.
bool readToEnd(int fd, std::string& out, Clock::time_point until) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, msLeft(until));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

// Both pipe ends close on exec, so a program that body starts can't hold the write end open and
// delay end of file.
TerminalChild::TerminalChild(std::function<std::string()> body) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::fflush(nullptr);  // or the child may write this process's buffered output again
  pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
  if (pid_ < 0) throw std::runtime_error("forkpty failed");
  if (pid_ == 0) {
    close(fds[0]);
    finishChild(body, fds[1]);
  }
  // The parent's copy must go, or result() would never see end of file.
  close(fds[1]);
  resultFd_ = fds[0];
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  if (const char* name = ptsname(master_)) terminalName_ = name;
}

TerminalChild::~TerminalChild() {
  // result() and endingSignal() set pid_ to -1 once they have reaped the child, so a number the
  // system may have reused is never signalled.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
  if (resultFd_ >= 0) close(resultFd_);
}

// Does at most one read of 4096 bytes; callers loop for more. Read errors are ignored, as when the
// child has closed the terminal.
void TerminalChild::readAvailable(int timeoutMs) {
  pollfd p{master_, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return;
  char buf[4096];
  ssize_t n = read(master_, buf, sizeof buf);
  if (n > 0) output_.append(buf, static_cast<size_t>(n));
}

// Searches everything since the start, so text that arrived before the call matches at once.
bool TerminalChild::waitForOutput(const std::string& text, std::chrono::milliseconds deadline) {
  auto until = Clock::now() + deadline;
  while (output_.find(text) == std::string::npos) {
    if (Clock::now() >= until) return false;
    readAvailable(std::min(msLeft(until), 100));
  }
  return true;
}

bool TerminalChild::waitForEcho(bool on, std::chrono::milliseconds deadline) {
  auto until = Clock::now() + deadline;
  for (;;) {
    termios t;
    // On Linux the master reports the terminal's (the slave's) mode.
    if (tcgetattr(master_, &t) == 0 && ((t.c_lflag & ECHO) != 0) == on) return true;
    if (Clock::now() >= until) return false;
    // Reading during the wait keeps the child from blocking on output before it changes the mode.
    readAvailable(std::min(msLeft(until), 10));
  }
}

void TerminalChild::type(const std::string& bytes) {
  if (write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    throw std::runtime_error("typing on the terminal failed");
}

// On a timeout pid_ stays set, which leaves the child to the destructor. Otherwise the child is
// reaped here and endingSignal() can no longer ask about it.
std::optional<std::string> TerminalChild::result(std::chrono::milliseconds deadline) {
  auto until = Clock::now() + deadline;
  std::string out;
  // Keep draining the terminal so a chatty child never blocks on it.
  for (bool ended = false; !ended;) {
    if (Clock::now() >= until) return std::nullopt;
    readAvailable(0);
    pollfd p{resultFd_, POLLIN, 0};
    if (poll(&p, 1, std::min(msLeft(until), 10)) <= 0) continue;
    char buf[4096];
    ssize_t n = read(resultFd_, buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR) ended = true;
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  // Picks up output written between the last read and the exit.
  readAvailable(0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// Polls with WNOHANG so that the terminal is still drained between checks. A child that ends is
// reaped, so call this instead of result(), not after it.
std::optional<int> TerminalChild::endingSignal(std::chrono::milliseconds deadline) {
  auto until = Clock::now() + deadline;
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) != pid_) {
    if (Clock::now() >= until) return std::nullopt;
    readAvailable(std::min(msLeft(until), 10));
  }
  pid_ = -1;
  if (!WIFSIGNALED(status)) return std::nullopt;
  return WTERMSIG(status);
}

std::optional<std::string> runWithoutTerminal(std::function<std::string()> body,
                                              std::chrono::milliseconds deadline) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Keeps the child from inheriting unwritten stdio output and writing it twice.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    close(fds[0]);
    setsid();  // leaves the controlling terminal behind
    finishChild(body, fds[1]);
  }
  close(fds[1]);
  std::string out;
  bool ended = readToEnd(fds[0], out, Clock::now() + deadline);
  close(fds[0]);
  // A child past its deadline is killed first so that the waitpid below returns.
  if (!ended) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "cofrix-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so tmpl then holds the real name.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error code overload reports failure without throwing, which a destructor must not do.
  std::filesystem::remove_all(path_, ec);
}

// A file that can't be opened reads as an empty string, the same as an empty file.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

}  // namespace cofrix::testing
