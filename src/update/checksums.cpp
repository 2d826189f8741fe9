/*
 * Reads a list of one digest and one name per line into a map, and fails as a whole on the first
 * bad line. parseChecksums cuts the text into lines and hands each to addLine, which checks both
 * fields before it inserts anything. The name rule, isBareFileName, can also be applied without
 * parsing a list.
 */
#include "update/checksums.h"

#include <cctype>
#include <vector>

#include "base/quote.h"

namespace cofrix::update {
namespace {

constexpr size_t kMaxLine = 64 * 1024;

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  constexpr std::string_view kSpace = " \t\v\f\r";
  for (size_t at = line.find_first_not_of(kSpace); at != std::string_view::npos;) {
    size_t end = line.find_first_of(kSpace, at);
    out.push_back(line.substr(at, end == std::string_view::npos ? end : end - at));
    at = end == std::string_view::npos ? end : line.find_first_not_of(kSpace, end);
  }
  return out;
}

bool isHex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

Result<void> addLine(ChecksumMap& map, std::string_view line) {
  auto f = fields(line);
  if (f.size() != 2) return fail("invalid checksum line " + quote(line));
  std::string digest(f[0]);
  // Lowering comes first because isHex accepts lower case only, so the map holds one spelling of a
  // digest.
  for (char& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (digest.size() != 64 || !isHex(digest)) return fail("invalid SHA-256 checksum " + quote(f[0]));
  std::string_view name = f[1];
  if (name.starts_with('*')) name.remove_prefix(1);
  // The star goes before the "./", so "*./a.tgz" is stored as "a.tgz". "a.tgz" and "./a.tgz"
  // therefore count as duplicates.
  if (name.starts_with("./")) name.remove_prefix(2);
  if (!isBareFileName(name)) return fail("invalid checksum asset " + quote(f[1]));
  if (map.contains(std::string(name))) return fail("duplicate checksum for " + std::string(name));
  map.emplace(std::string(name), std::move(digest));
  return {};
}

}  // namespace

bool isBareFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

Result<ChecksumMap> parseChecksums(std::string_view text) {
  ChecksumMap map;
  while (!text.empty()) {
    size_t end = text.find('\n');
    // Without a newline, substr takes the rest as the last line. A final newline adds no line, but
    // a blank line has no fields and fails.
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.size() > kMaxLine) return fail("checksum line is longer than 64 KiB");
    if (line.ends_with('\r')) line.remove_suffix(1);
    TRY(addLine(map, line));
  }
  if (map.empty()) return fail("checksum file is empty");
  return map;
}

}  // namespace cofrix::update
