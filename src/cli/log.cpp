// cofrix log: who was allowed at which protected file, when and how.
#include "cli/log.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <optional>
#include <vector>

#include "access/access_log.h"
#include "access/access_log_reader.h"
#include "access/request_outcome.h"
#include "base/path.h"
#include "base/quote.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/log_filter.h"

namespace cofrix::cli {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kDefaultCount = 50;

// The defaults let every record through: matches skips a filter that is unset or empty, so only
// the count limits a plain cofrix log.
struct LogFlags {
  CommonFlags common;
  std::optional<WallTime> since;  // nothing: any time
  std::string path;               // absolute and clean; empty: any
  std::optional<ProgramFilter> program;
  std::vector<access::Decision> decisions;  // empty: any
  bool refused = false;
  bool json = false;
  int64_t count = kDefaultCount;
};

// Takes the raw flag text first and converts it after flags.parse. A relative --since is resolved
// against the clock once, here, so all records are compared with the same cutoff.
Result<LogFlags> parseLogFlags(const std::vector<std::string>& args, std::ostream& err) {
  LogFlags f;
  std::string since, program, decisions;
  FlagSet flags("log", err);
  TRY(addCommonFlags(flags, f.common));
  flags.stringFlag(&since, "since", "",
                   "only records this recent (30m, 12h, 2d, 1w) or since this local date "
                   "(2026-07-01, \"2026-07-01 14:30\") (default: all)");
  flags.stringFlag(&f.path, "path", "",
                   "only this protected file, or the files below this directory");
  flags.stringFlag(&program, "program", "",
                   "only this program: a path, or a name found on PATH (vim: /usr/bin/vim.basic)");
  flags.stringFlag(&decisions, "decision", "",
                   "only these decisions, separated by commas (restored,deleted,...)");
  flags.boolFlag(&f.refused, "refused", false,
                 "only refused, cancelled and wrong-passphrase records");
  flags.boolFlag(&f.json, "json", false, "the records as stored, one JSON object per line");
  flags.intFlag(&f.count, "n", kDefaultCount,
                "at most this many records, the most recent (0: all)");
  TRY(flags.parse(args));
  if (!flags.args().empty()) return fail("cofrix log takes no arguments");
  if (f.count < 0) return fail("-n cannot be negative");
  if (!since.empty()) f.since = TRY(parseSince(since, wallNow()));
  // within compares plain text, so a path given relative to the working directory has to become
  // absolute first.
  if (!f.path.empty()) f.path = path::clean(TRY(path::absolute(f.path)));
  // isSet rather than a test for empty text: an explicit empty --program still reaches
  // ProgramFilter::parse, which rejects it instead of dropping the filter.
  if (flags.isSet("program")) f.program = TRY(ProgramFilter::parse(program));
  if (flags.isSet("decision")) f.decisions = TRY(parseDecisions(decisions));
  return f;
}

// Compares text only and never touches the file system. With top "/a/b", "/a/b/c" has '/' at index
// 4 and is within, while "/a/bc" has 'c' there and is not. The root is handled first because its
// own slash already ends it.
bool within(std::string_view path, std::string_view top) {
  if (top == "/") return true;
  return path == top ||
         (path.starts_with(top) && path.size() > top.size() && path[top.size()] == '/');
}

// A record must pass every filter that is set. The cutoff itself is included, and the program
// comes last, so the stat it may need is made only for records that passed the rest.
bool matches(const LogFlags& f, const access::AccessRecord& r) {
  if (f.since && r.time < *f.since) return false;
  if (f.refused && !access::isRefusal(r.decision)) return false;
  if (!f.decisions.empty() && std::ranges::find(f.decisions, r.decision) == f.decisions.end())
    return false;
  if (!f.path.empty() && !within(r.path, f.path)) return false;
  if (f.program && !f.program->matches(r.program)) return false;
  return true;
}

// "2026-12-17 20:33:24", local time.
std::string shownTime(WallTime t) {
  // The first 19 characters hold the date and the time to the second; index 10 is the separator
  // between them. Any fraction or zone after that is cut off.
  std::string text = formatWallTime(t).substr(0, 19);
  text[10] = ' ';
  return text;
}

// The whole path: a base name would let any copy pass for the program it
// is named after.
std::string shownProgram(const std::string& executable) {
  return executable.empty() ? "-" : shownPath(executable);
}

// The program that asked; a hidden one by the name it gave itself, marked
// as unverified.
std::string shownRequester(const access::AccessRecord& r) {
  // The order matters: a recorded command wins over the program path, and the self-given name is
  // used only when neither is there and the pid is not 0.
  if (!r.command.empty()) return "cofrix " + shownPath(r.command);
  if (!r.program.empty()) return shownPath(r.program);
  if (!r.name.empty() && r.pid != 0) return "unidentified " + quote(r.name);
  return "-";
}

void printTable(std::ostream& out, const std::vector<const access::StoredRecord*>& rows) {
  const std::vector<std::string> header = {"TIME", "DECISION", "OPERATION", "PROGRAM",
                                           "PID",  "PARENT",   "PATH"};
  // The header is row 0, so its titles count towards the column widths like any cell.
  std::vector<std::vector<std::string>> cells = {header};
  for (const auto* stored : rows) {
    const access::AccessRecord& r = stored->record;
    cells.push_back({shownTime(r.time), std::string(access::decisionName(r.decision)),
                     shownPath(r.operation),
                     shownRequester(r), r.pid == 0 ? "-" : std::to_string(r.pid),
                     shownProgram(r.parentProgram), shownPath(r.path)});
  }
  std::vector<size_t> width(header.size(), 0);
  for (const auto& row : cells)
    for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  for (const auto& row : cells) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // Two spaces separate columns: a 4-byte cell in a column 8 wide gets 6. The last cell is not
      // padded, so lines carry no trailing blanks.
      if (i + 1 < row.size()) line += std::string(width[i] - row[i].size() + 2, ' ');
    }
    out << line << '\n';
  }
}

std::string countOf(size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

std::string shownSize(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  char buf[32];
  const double kib = static_cast<double>(bytes) / 1024;
  if (kib < 1024) {
    std::snprintf(buf, sizeof buf, "%.1f KiB", kib);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f MiB", kib / 1024);
  }
  return buf;
}

// A missing file counts as 0, and so does anything but a regular file; lstat does not follow a
// symbolic link, so a link counts as 0 too.
uint64_t fileSize(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size)
                                                                : 0;
}

}  // namespace

Result<void> runLog(const std::vector<std::string>& args, Streams io) {
  const LogFlags f = TRY(parseLogFlags(args, io.err));
  const std::string logPath = access::accessLogPath(f.common.configPath);
  const access::AccessLogContents log = TRY(access::readAccessLog(logPath));
  // Points into log.records, which is const and lives until the function returns, so no record is
  // copied.
  std::deque<const access::StoredRecord*> shown;
  for (const auto& stored : log.records) {
    if (!matches(f, stored.record)) continue;
    shown.push_back(&stored);
    // Keeps a sliding window over the matches: with -n 2 and matches A, B, C, adding C drops A.
    // Filtering comes before counting, so -n limits matching records, not records read. A count of
    // 0 never drops any.
    if (f.count > 0 && shown.size() > static_cast<size_t>(f.count)) shown.pop_front();
  }
  if (f.json) {
    for (const auto* stored : shown) io.out << stored->line << '\n';
  } else if (shown.empty()) {
    // Tells an empty log apart from filters that matched nothing.
    io.out << (log.records.empty() ? "No access records.\n" : "No matching access records.\n");
  } else {
    printTable(io.out, {shown.begin(), shown.end()});
  }
  if (log.unreadable > 0) {
    // Goes to the error stream, so that the --json output holds nothing but records.
    io.err << countOf(log.unreadable, "unreadable record skipped", "unreadable records skipped")
           << '\n';
  }
  return {};
}

// Works on the whole log and leaves out older refusals only while counting. A read failure gives
// the same empty text as no refusals, so callers need no error path.
std::string recentRefusalsLine(const std::string& settingsPath) {
  auto log = access::readAccessLog(access::accessLogPath(settingsPath));
  if (!log) return "";
  const WallTime oldest = wallNow() - std::chrono::hours(24);
  const std::vector<bool> ended = access::endedRefused(log->records);
  size_t refused = 0;
  // ended runs parallel to log->records, so one index serves both. The conditional covers the
  // whole && expression, and each record adds 1 or 0.
  for (size_t i = 0; i < ended.size(); ++i)
    refused += ended[i] && log->records[i].record.time >= oldest ? 1 : 0;
  if (refused == 0) return "";
  return countOf(refused, "refused authorization", "refused authorizations") +
         " in the last 24 h — cofrix log --refused";
}

// Adds the current and the rotated file; "empty" also covers the case where neither exists.
std::string accessLogSummary(const std::string& settingsPath) {
  const std::string current = access::accessLogPath(settingsPath);
  const uint64_t size = fileSize(current) + fileSize(access::rotatedAccessLogPath(current));
  return current + " — " + (size == 0 ? std::string("empty") : shownSize(size));
}

}  // namespace cofrix::cli
