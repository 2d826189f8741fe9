// Receives libfuse's log messages and sends each to one place: the capture set on the calling
// thread, else the registered Logger, line by line, else stderr.
#define FUSE_USE_VERSION 312
#include "fs/library_log.h"

#include <fuse_lowlevel.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace cofrix::fs {
namespace {

std::atomic<Logger*> gLogger{nullptr};
thread_local std::string* tCapture = nullptr;  // collects messages of a failing call
thread_local std::string tPending;             // a line not yet complete

// A va_list cannot be read twice, so the pass that measures the length uses a copy and the pass
// that writes uses the original.
std::string format(const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

void route(enum fuse_log_level, const char* fmt, va_list ap) {
  std::string text = format(fmt, ap);
  if (tCapture) {
    *tCapture += text;
    return;
  }
  Logger* log = gLogger.load();
  if (!log) {
    std::fputs(text.c_str(), stderr);
    return;
  }
  // A message need not be a whole line: ab, then c, a newline and d, logs abc and keeps d until
  // this thread's next newline.
  tPending += text;
  for (size_t nl; (nl = tPending.find('\n')) != std::string::npos;) {
    log->log(tPending.substr(0, nl));
    tPending.erase(0, nl + 1);
  }
}

}  // namespace

void routeLibraryLog(Logger* log) {
  static std::once_flag routed;
  std::call_once(routed, [] { fuse_set_log_func(route); });
  if (log) gLogger.store(log);
}

void stopRoutingLibraryLog(Logger* log) {
  // Clears the logger only while it is still this one, so a logger registered later stays in
  // place.
  if (log) gLogger.compare_exchange_strong(log, nullptr);
}

LogCapture::LogCapture() { tCapture = &text_; }
LogCapture::~LogCapture() { tCapture = nullptr; }

Error LogCapture::error(std::string_view fallback) const {
  std::string_view t = text_;
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.remove_suffix(1);
  // Trailing newlines are cut first, or the last line would be empty. The lines "fuse: a" and
  // "fuse: b" give b.
  if (auto nl = t.rfind('\n'); nl != std::string_view::npos) t.remove_prefix(nl + 1);
  if (t.starts_with("fuse: ")) t.remove_prefix(6);
  return Error(t.empty() ? std::string(fallback) : std::string(t));
}

}  // namespace cofrix::fs
