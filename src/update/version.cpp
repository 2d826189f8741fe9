/*
 * Parses, normalises and orders semantic versions. parseVersion cuts off the build part, then the
 * prerelease, and leaves the three numbers to parseCore; compareVersion orders by those numbers
 * first and by prerelease after. isNewer ties these together: it normalises both texts, parses the
 * results and compares them. Build metadata is checked for form but not kept, so it has no effect
 * on the order.
 */
#include "update/version.h"

#include <charconv>
#include <vector>

#include "base/quote.h"
#include "base/text.h"

namespace cofrix::update {
namespace {

// Keeps empty parts: "1..2" gives "1", "" and "2", and an empty text gives one empty part. The
// validating callers rely on this to reject doubled or trailing dots.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (size_t at = 0;;) {
    size_t next = text.find(sep, at);
    parts.push_back(text.substr(at, next == std::string_view::npos ? next : next - at));
    if (next == std::string_view::npos) return parts;
    at = next + 1;
  }
}

bool parseNumber(std::string_view text, uint64_t& out) {
  if (text.empty()) return false;
  // from_chars reports a number beyond 64 bits as an error but merely stops at a non-digit, so
  // both the error and the end position are checked.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool isDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

bool isIdentifierChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// major.minor.patch, each without a leading zero.
bool parseCore(std::string_view text, Version& v) {
  auto parts = split(text, '.');
  if (parts.size() != 3) return false;
  uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < 3; ++i) {
    if (parts[i].size() > 1 && parts[i][0] == '0') return false;
    if (!isDigits(parts[i]) || !parseNumber(parts[i], *fields[i])) return false;
  }
  return true;
}

}  // namespace

Result<void> validateVersionIdentifiers(std::string_view text, bool leadingZeroRule) {
  if (text.empty()) return fail("empty version identifier");
  for (std::string_view id : split(text, '.')) {
    if (id.empty()) return fail("empty version identifier");
    for (char c : id)
      if (!isIdentifierChar(c)) return fail("invalid version identifier");
    if (leadingZeroRule && isDigits(id) && id.size() > 1 && id[0] == '0')
      return fail("numeric version identifier has a leading zero");
  }
  return {};
}

Result<Version> parseVersion(std::string_view text) {
  auto invalid = [&] { return fail(quote(text) + " is not a semantic version"); };
  std::string_view rest = text;
  // The plus is looked for first because build metadata may contain a dash: in "1.2.3+a-b" that
  // dash must not start a prerelease.
  if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
    if (!validateVersionIdentifiers(rest.substr(plus + 1), false)) return invalid();
    rest = rest.substr(0, plus);
  }
  Version v;
  if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
    if (!validateVersionIdentifiers(rest.substr(dash + 1), true)) return invalid();
    v.prerelease = std::string(rest.substr(dash + 1));
    rest = rest.substr(0, dash);
  }
  if (!parseCore(rest, v)) return invalid();
  return v;
}

int comparePrerelease(std::string_view a, std::string_view b) {
  auto as = split(a, '.'), bs = split(b, '.');
  for (size_t i = 0; i < std::min(as.size(), bs.size()); ++i) {
    if (as[i] == bs[i]) continue;
    uint64_t an = 0, bn = 0;
    bool aNumeric = parseNumber(as[i], an), bNumeric = parseNumber(bs[i], bn);
    // The texts differ here and validated numbers have no leading zeros, so the values differ too
    // and equality needs no case. "rc.2" comes before "rc.10" because 2 < 10, although text order
    // says the opposite.
    if (aNumeric && bNumeric) return an < bn ? -1 : 1;
    if (aNumeric) return -1;
    if (bNumeric) return 1;
    return as[i] < bs[i] ? -1 : 1;
  }
  // All shared identifiers are equal, so the shorter list is the lower one: "rc" comes before
  // "rc.1".
  if (as.size() == bs.size()) return 0;
  return as.size() < bs.size() ? -1 : 1;
}

int compareVersion(const Version& a, const Version& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}})
    if (x != y) return x < y ? -1 : 1;
  if (a.prerelease == b.prerelease) return 0;
  // With equal numbers, the version without a prerelease is the higher one: 1.0.0 is newer than
  // 1.0.0-rc.1.
  if (a.prerelease.empty()) return 1;
  if (b.prerelease.empty()) return -1;
  return comparePrerelease(a.prerelease, b.prerelease);
}

Result<std::string> normalizeVersion(std::string_view text) {
  std::string_view trimmed = trimSpace(text);
  // One lower-case "v" is accepted, so " v1.2.3+b5" becomes "1.2.3".
  if (trimmed.starts_with('v')) trimmed.remove_prefix(1);
  Version v = TRY(parseVersion(trimmed));
  std::string out = std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
                    std::to_string(v.patch);
  if (!v.prerelease.empty()) out += "-" + v.prerelease;
  return out;
}

Result<bool> isNewer(std::string_view a, std::string_view b) {
  std::string na = TRY(normalizeVersion(a));
  std::string nb = TRY(normalizeVersion(b));
  Version va = TRY(parseVersion(na));
  Version vb = TRY(parseVersion(nb));
  return compareVersion(va, vb) > 0;
}

}  // namespace cofrix::update
