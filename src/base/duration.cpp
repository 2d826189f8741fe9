/*
 * Converts between nanosecond counts and text. parseDuration eats its input from the left, one
 * number and unit at a time, and adds the groups up as unsigned magnitudes, applying the sign
 * last. formatDuration builds its text from the right, putting larger units in front.
 * spokenDuration looks for a unit that divides the value and otherwise falls back to
 * formatDuration.
 */
#include "base/duration.h"

#include <cstdint>

#include "base/quote.h"

namespace cofrix {

namespace {

constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of the most negative value

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whole part of a group; false on overflow past kLimit.
bool leadingInt(std::string_view& s, uint64_t& value) {
  size_t i = 0;
  value = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    // Checked before multiplying so that value * 10 cannot wrap; the check after the addition
    // catches a last digit that goes past the limit.
    if (value > kLimit / 10) return false;
    value = value * 10 + static_cast<uint64_t>(s[i] - '0');
    if (value > kLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Fraction digits of a group; digits beyond what fits are read and dropped.
void leadingFraction(std::string_view& s, uint64_t& value, double& scale) {
  size_t i = 0;
  bool overflow = false;
  value = 0;
  scale = 1;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    // Dropped digits leave value and scale alone, so value / scale stays the fraction cut to the
    // digits that fit.
    if (overflow) continue;
    if (value > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t next = value * 10 + static_cast<uint64_t>(s[i] - '0');
    if (next > kLimit) {
      overflow = true;
      continue;
    }
    value = next;
    scale *= 10;
  }
  s.remove_prefix(i);
}

uint64_t unitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000;
  if (unit == "h") return 3'600'000'000'000;
  return 0;
}

// Writes v / 10^prec's fraction digits (trailing zeros and a bare point
// dropped) in front of `tail`; returns the whole part.
uint64_t prependFraction(std::string& tail, uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  // With v = 1500 and prec = 3 the digits come out as 0, 0, 5: the zeros are skipped, tail gains
  // ".5" in front and 1 is returned.
  for (int i = 0; i < prec; ++i) {
    char digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) digits.insert(digits.begin(), digit);
    v /= 10;
  }
  if (print) tail.insert(0, "." + digits);
  return v;
}

}  // namespace

Result<Duration> parseDuration(std::string_view text) {
  auto invalid = [&] { return fail("time: invalid duration " + quote(text)); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero needs no unit; "+0" and "-0" match too because the sign is already gone.
  if (s == "0") return Duration::zero();
  if (s.empty()) return invalid();

  uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !isDigit(s[0])) return invalid();
    size_t before = s.size();
    uint64_t whole = 0;
    if (!leadingInt(s, whole)) return invalid();
    bool hasWhole = s.size() != before;

    uint64_t frac = 0;
    double scale = 1;
    bool hasFrac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t afterPoint = s.size();
      leadingFraction(s, frac, scale);
      hasFrac = s.size() != afterPoint;
    }
    // Either side of the point may be missing, as in "1.s" or ".5s", but not both.
    if (!hasWhole && !hasFrac) return invalid();

    size_t unitLen = 0;
    while (unitLen < s.size() && s[unitLen] != '.' && !isDigit(s[unitLen])) ++unitLen;
    uint64_t unit = unitNanos(s.substr(0, unitLen));
    if (unit == 0) return invalid();
    s.remove_prefix(unitLen);

    if (whole > kLimit / unit) return invalid();
    whole *= unit;
    // For "1.5h", frac is 5 and scale 10, so 5 * (3.6e12 / 10) adds 1.8e12 ns to the whole hour.
    if (frac > 0) {
      // A double is exact enough here: frac / scale < 1 and the largest unit
      // is 3.6e12 ns, well inside 2^53.
      whole += static_cast<uint64_t>(static_cast<double>(frac) *
                                     (static_cast<double>(unit) / scale));
      if (whole > kLimit) return invalid();
    }
    total += whole;
    if (total > kLimit) return invalid();
  }
  // A magnitude of 2^63 is accepted only with a minus sign: 0 - total wraps in unsigned arithmetic
  // to the bit pattern of the lowest int64 value.
  if (negative) return Duration(static_cast<int64_t>(0 - total));
  if (total > kLimit - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

std::string formatDuration(Duration d) {
  int64_t n = d.count();
  bool negative = n < 0;
  // Unsigned negation keeps the most negative value representable.
  uint64_t u = negative ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);

  std::string out;
  if (u == 0) return "0s";
  if (u < 1'000'000'000) {
    int prec;
    std::string unit;
    if (u < 1'000) {
      prec = 0;
      unit = "ns";
    } else if (u < 1'000'000) {
      prec = 3;
      unit = "\u00b5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    out = unit;
    u = prependFraction(out, u, prec);
    out.insert(0, std::to_string(u));
  } else {
    out = "s";
    // For 90.5 s this leaves ".5s" and returns 90; 90 % 60 puts 30 in front and the remaining 1
    // becomes "1m", giving "1m30.5s".
    u = prependFraction(out, u, 9);
    out.insert(0, std::to_string(u % 60));
    u /= 60;
    if (u > 0) {
      out.insert(0, std::to_string(u % 60) + "m");
      u /= 60;
      if (u > 0) out.insert(0, std::to_string(u) + "h");
    }
  }
  if (negative) out.insert(0, "-");
  return out;
}

std::string spokenDuration(Duration d) {
  using namespace std::chrono;
  struct Unit {
    Duration length;
    const char* name;
  };
  static constexpr Unit kUnits[] = {
      {hours(24), "day"}, {hours(1), "hour"}, {minutes(1), "minute"}, {seconds(1), "second"}};
  // Longest unit first: 24 hours reads "1 day", while 90 minutes, not whole in hours, reads "90
  // minutes".
  for (const Unit& unit : kUnits) {
    // Zero is a multiple of each unit and would read "0 days"; it and negative values go to
    // formatDuration instead.
    if (d > Duration::zero() && d % unit.length == Duration::zero()) {
      const auto n = d / unit.length;
      return std::to_string(n) + " " + unit.name + (n == 1 ? "" : "s");
    }
  }
  return formatDuration(d);
}

}  // namespace cofrix
