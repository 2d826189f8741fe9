/*
 * Turns arbitrary bytes into one double-quoted line. quote decodes a code point at a time and
 * sorts it into invalid byte, quote or backslash, printable, or escape, with isPrintable deciding
 * by a range table. shownPath runs quote and keeps its result only if something had to be escaped.
 */
#include "base/quote.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "base/utf8.h"

namespace cofrix {

namespace {

struct Range {
  char32_t first, last;
};

// Code points shown as escapes. Without the full Unicode tables this is an
// approximation: controls, format characters, separators other than the
// ASCII space, private use, noncharacters and the wholly unassigned planes.
// Unassigned code points inside assigned blocks pass as printable.
constexpr Range kNonPrintable[] = {
    {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
    {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
    {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0xFFFE, 0xFFFF},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0x1FFFE, 0x1FFFF}, {0x2FFFE, 0x2FFFF}, {0x323B0, 0xE00FF},
    {0xE01F0, 0x10FFFF},
};

bool isPrintable(char32_t r) {
  // The table must stay sorted and free of overlaps. The search finds the first range starting
  // after r, so only the one before it can hold r: 0xE9 falls back to the range ending at 0xAD,
  // lies beyond it and is printable.
  auto it = std::upper_bound(std::begin(kNonPrintable), std::end(kNonPrintable), r,
                             [](char32_t v, const Range& range) { return v < range.first; });
  if (it == std::begin(kNonPrintable)) return true;
  return r > std::prev(it)->last;
}

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, uint32_t value, int digits) {
  // Writes leading zeros too: 0xAD with four digits gives "00ad".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    auto [r, width] = decodeUtf8(text);
    std::string_view bytes = text.substr(0, width);
    text.remove_prefix(width);
    if (r == kInvalidRune) {
      out += "\\x";
      appendHex(out, static_cast<uint8_t>(bytes[0]), 2);
      continue;
    }
    // Both characters count as printable, so this test has to come before isPrintable.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (isPrintable(r)) {
      out += bytes;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < ' ' || r == 0x7F) {
          out += "\\x";
          appendHex(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          appendHex(out, r, 4);
        } else {
          out += "\\U";
          appendHex(out, r, 8);
        }
    }
  }
  out += '"';
  return out;
}

std::string shownPath(std::string_view path) {
  std::string quoted = quote(path);
  // Every escape is longer than the bytes it replaces, so a growth of just the two quotes proves
  // that nothing was escaped.
  if (quoted.size() == path.size() + 2) return std::string(path);
  return quoted;
}

}  // namespace cofrix
