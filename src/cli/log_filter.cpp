/*
 * Turns the text of the --since, --program and --decision filters into values that records can be
 * tested against. Times become one cutoff, decisions a list, and a program a set of paths plus,
 * for a bare name, the identity of the file it resolved to. Parsing does the PATH lookup and link
 * resolution once; ProgramFilter::matches then compares text and stats a recorded path only when
 * its base name fits.
 */
#include "cli/log_filter.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cerrno>

#include "base/duration.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/subprocess.h"

namespace cofrix::cli {
namespace {

constexpr auto kDay = std::chrono::hours(24);
// Beyond this, nanoseconds no longer fit.
constexpr int64_t kMaxDays = 100000;

// "2d", "1w": whole days or weeks.
std::optional<Duration> parseDaysOrWeeks(std::string_view text) {
  if (text.size() < 2 || (text.back() != 'd' && text.back() != 'w')) return std::nullopt;
  const std::string_view digits = text.substr(0, text.size() - 1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // from_chars stops at the first character that is no digit, so "1h2d" ends early and is refused
  // here. It accepts a minus sign, hence the test of n.
  if (ec != std::errc() || end != digits.data() + digits.size() || n < 0) return std::nullopt;
  const int64_t days = text.back() == 'w' ? n * 7 : n;
  if (n > kMaxDays || days > kMaxDays) return std::nullopt;
  // At the limit of 100000 days this is 8.64e18 ns, just below the 9.22e18 that 64 signed bits
  // hold. 14285w (99995 days) passes; 14286w (100002 days) does not.
  return Duration(kDay * days);
}

std::optional<std::string> realPath(const std::string& p) {
  char resolved[PATH_MAX];
  if (!::realpath(p.c_str(), resolved)) return std::nullopt;
  return std::string(resolved);
}

}  // namespace

// Tries each form in turn, and the first that accepts the text wins; only when all decline is it
// an error.
Result<WallTime> parseSince(std::string_view text, WallTime now) {
  if (auto d = parseDaysOrWeeks(text)) return now - *d;
  if (auto d = parseDuration(text)) {
    if (*d < Duration::zero()) return fail("--since cannot be negative");
    return now - *d;
  }
  if (auto t = parseWallTime(text); t && *t) return **t;
  if (auto t = parseLocalTime(text)) return *t;
  return fail("invalid --since " + quote(text) +
              ": give a duration (30m, 12h), days or weeks (2d, 1w) or a date (2026-07-01, "
              "\"2026-07-01 14:30\")");
}

Result<ProgramFilter> ProgramFilter::parse(std::string_view text) {
  if (text.empty()) return fail("--program needs a program's name or path");
  ProgramFilter f;
  if (text.find('/') != std::string_view::npos) {
    const std::string literal = TRY(path::absolute(text));
    f.paths_.push_back(literal);
    // The literal path stays even when it cannot be resolved, so records of a program since
    // removed can still be selected.
    if (auto resolved = realPath(literal)) f.paths_.push_back(*resolved);
    return f;
  }
  auto found = lookPath(text);
  if (!found)
    return fail("--program " + quote(text) +
                ": no such program on PATH; give its path, as cofrix log shows it");
  const std::optional<std::string> resolved = realPath(*found);
  struct stat st {};
  if (!resolved || ::stat(resolved->c_str(), &st) != 0)
    return failErrno("--program " + quote(text) + ": resolve " + *found);
  f.paths_ = {*found, *resolved};
  // Taken from the resolved file, not the name typed: for vim it is vim.basic, so a recorded path
  // ending in vim.basic gets the identity check in matches.
  f.resolvedBase_ = path::base(*resolved);
  f.resolvedFile_ = FileId{st.st_dev, st.st_ino};
  return f;
}

bool ProgramFilter::matches(std::string_view recorded) const {
  if (std::ranges::find(paths_, recorded) != paths_.end()) return true;
  if (!resolvedFile_ || path::base(recorded) != resolvedBase_) return false;
  // The same name elsewhere: only the very same file.
  struct stat st {};
  return ::stat(std::string(recorded).c_str(), &st) == 0 && st.st_dev == resolvedFile_->dev &&
         st.st_ino == resolvedFile_->ino;
}

// Without a comma, substr takes the whole rest and the loop ends after it. Success therefore
// yields at least one decision, never the empty list that means any.
Result<std::vector<access::Decision>> parseDecisions(std::string_view text) {
  std::vector<access::Decision> out;
  while (true) {
    const size_t comma = text.find(',');
    const std::string_view name = text.substr(0, comma);
    auto decision = access::parseDecision(name);
    if (!decision) {
      std::string known;
      for (std::string_view n : access::decisionNames()) known += (known.empty() ? "" : ", ") + std::string(n);
      return fail("unknown decision " + quote(name) + " (one of: " + known + ")");
    }
    out.push_back(*decision);
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace cofrix::cli
