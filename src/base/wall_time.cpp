/*
 * Converts wall-clock instants to and from text. formatWallTime writes local time with its UTC
 * offset and parseWallTime reads that form, an absent value standing for the zero time;
 * parseLocalTime reads a date, with or without a time of day, in the local zone. The parsers share
 * a cursor, `at`, which digits() and expect() move past what they accept. Their calls are chained
 * with ||, so the text is consumed from left to right and parsing stops at the first mismatch.
 */
#include "base/wall_time.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "base/quote.h"

namespace cofrix {
namespace {

using namespace std::chrono;

constexpr char kZeroTime[] = "0001-01-01T00:00:00Z";
// What sys_time<nanoseconds> can hold, with room for an offset.
constexpr int64_t kMaxSeconds = 9'000'000'000;

std::string twoDigits(long v) {
  std::string out = std::to_string(v);
  return out.size() < 2 ? "0" + out : out;
}

// Reads `width` digits at `at`, moving past them.
bool digits(std::string_view text, size_t& at, size_t width, int64_t& out) {
  // On failure `at` stays where it was, though out may already hold part of the number.
  if (at + width > text.size()) return false;
  out = 0;
  for (size_t i = 0; i < width; ++i) {
    char c = text[at + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  at += width;
  return true;
}

bool expect(std::string_view text, size_t& at, std::string_view chars) {
  if (at >= text.size() || chars.find(text[at]) == std::string_view::npos) return false;
  ++at;
  return true;
}

// The offset in seconds east of UTC: "Z" or "+hh:mm"/"-hh:mm".
bool parseOffset(std::string_view text, size_t& at, int64_t& offset) {
  if (expect(text, at, "Zz")) {
    offset = 0;
    // The offset is the last part of a timestamp, so anything after it makes the text invalid.
    return at == text.size();
  }
  if (at >= text.size()) return false;
  int64_t sign = text[at] == '-' ? -1 : 1;
  int64_t h = 0, m = 0;
  if (!expect(text, at, "+-") || !digits(text, at, 2, h) || !expect(text, at, ":") ||
      !digits(text, at, 2, m) || h > 23 || m > 59)
    return false;
  // "-05:30" gives -(18000 + 1800) = -19800.
  offset = sign * (h * 3600 + m * 60);
  return at == text.size();
}

}  // namespace

std::string formatWallTime(std::optional<WallTime> t) {
  if (!t) return kZeroTime;
  // floor rounds toward the past, so nanos is never negative, even before 1970, and can be printed
  // as a fraction.
  auto secs = floor<seconds>(*t);
  int64_t nanos = (*t - secs).count();
  time_t whole = static_cast<time_t>(secs.time_since_epoch().count());
  struct tm local {};
  localtime_r(&whole, &local);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string out = buf;
  if (nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
    std::string frac = buf;
    // Drops trailing zeros: 120,000,000 ns is printed as ".120000000" and cut to ".12". As nanos
    // is not zero, a digit is left after the point.
    out += frac.substr(0, frac.find_last_not_of('0') + 1);
  }
  long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  out += offset < 0 ? '-' : '+';
  // The sign is already written, so the minutes are taken from the absolute value: -19800 s
  // becomes 330 minutes, shown as "05:30".
  offset = std::labs(offset) / 60;
  return out + twoDigits(offset / 60) + ":" + twoDigits(offset % 60);
}

std::string formatLocalMinute(int64_t nanos) {
  time_t whole = static_cast<time_t>(nanos / 1000000000);
  struct tm local {};
  localtime_r(&whole, &local);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min);
  return buf;
}

Result<std::optional<WallTime>> parseWallTime(std::string_view text) {
  auto invalid = [&] { return fail("invalid timestamp " + quote(text)); };
  size_t at = 0;
  int64_t y, mo, d, h, mi, s, offset = 0, nanos = 0;
  if (!digits(text, at, 4, y) || !expect(text, at, "-") || !digits(text, at, 2, mo) ||
      !expect(text, at, "-") || !digits(text, at, 2, d) || !expect(text, at, "Tt") ||
      !digits(text, at, 2, h) || !expect(text, at, ":") || !digits(text, at, 2, mi) ||
      !expect(text, at, ":") || !digits(text, at, 2, s) || h > 23 || mi > 59 || s > 59)
    return invalid();
  if (at < text.size() && text[at] == '.') {
    size_t start = ++at;
    // The first digit is worth 100,000,000 ns, so ".25" adds 200,000,000 and 50,000,000. After
    // nine digits scale is 0, and further ones are read but add nothing.
    int64_t scale = 100'000'000;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, scale /= 10)
      if (scale > 0) nanos += (text[at] - '0') * scale;
    // A point must be followed by at least one digit.
    if (at == start) return invalid();
  }
  if (!parseOffset(text, at, offset)) return invalid();
  year_month_day date{year(static_cast<int>(y)), month(static_cast<unsigned>(mo)),
                      day(static_cast<unsigned>(d))};
  // digits() bounds just the number of characters; this rejects month 13 or 30 February.
  if (!date.ok()) return invalid();
  // The offset is east of UTC and so is subtracted: 12:00:00+02:00 is 10:00:00 UTC.
  int64_t secs =
      sys_days(date).time_since_epoch().count() * 86400 + h * 3600 + mi * 60 + s - offset;
  // Has to precede the range check, which the zero time would fail: year 1 lies some 62 billion
  // seconds before 1970.
  if (y == 1 && mo == 1 && d == 1 && h == 0 && mi == 0 && s == 0 && offset == 0 && nanos == 0)
    return std::optional<WallTime>();
  if (secs > kMaxSeconds || secs < -kMaxSeconds)
    return fail("timestamp " + quote(text) + " is out of range");
  return std::optional<WallTime>(WallTime(seconds(secs)) + nanoseconds(nanos));
}

Result<WallTime> parseLocalTime(std::string_view text) {
  auto invalid = [&] { return fail("invalid date " + quote(text)); };
  size_t at = 0;
  int64_t y, mo, d, h = 0, mi = 0, s = 0;
  if (!digits(text, at, 4, y) || !expect(text, at, "-") || !digits(text, at, 2, mo) ||
      !expect(text, at, "-") || !digits(text, at, 2, d))
    return invalid();
  // A date alone means local midnight, as h, mi and s keep their zeros. With a time, the minutes
  // are required and the seconds optional.
  if (at < text.size()) {
    if (!expect(text, at, " Tt") || !digits(text, at, 2, h) || !expect(text, at, ":") ||
        !digits(text, at, 2, mi))
      return invalid();
    if (at < text.size() && (!expect(text, at, ":") || !digits(text, at, 2, s))) return invalid();
  }
  const year_month_day date{year(static_cast<int>(y)), month(static_cast<unsigned>(mo)),
                            day(static_cast<unsigned>(d))};
  // Checked before mktime, which would turn 31 February into a day in March instead of failing.
  if (at != text.size() || !date.ok() || y < 1900 || h > 23 || mi > 59 || s > 59) return invalid();
  struct tm local {};
  local.tm_year = static_cast<int>(y - 1900);
  local.tm_mon = static_cast<int>(mo - 1);
  local.tm_mday = static_cast<int>(d);
  local.tm_hour = static_cast<int>(h);
  local.tm_min = static_cast<int>(mi);
  local.tm_sec = static_cast<int>(s);
  local.tm_isdst = -1;  // whichever is in force on that day
  const time_t whole = mktime(&local);
  if (whole == static_cast<time_t>(-1) || whole > kMaxSeconds || whole < -kMaxSeconds)
    return fail("date " + quote(text) + " is out of range");
  return WallTime(seconds(whole));
}

WallTime wallNow() {
  // The system clock may tick more coarsely than a nanosecond, so its value is cast to the finer
  // unit.
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace cofrix
