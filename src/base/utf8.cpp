/*
 * Decodes, checks and writes UTF-8 one code point at a time. decodeUtf8 takes the length from the
 * first byte and narrows the range of the second, so overlong forms and surrogates fail the same
 * test as stray bytes. isValidUtf8 steps through a text by the widths it returns.
 */
#include "base/utf8.h"

#include <cstdint>

namespace cofrix {

DecodedRune decodeUtf8(std::string_view text) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  uint8_t b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};

  size_t width;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t rune;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
    rune = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    rune = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    rune = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return {kInvalidRune, 1};
  }
  // A sequence cut off by the end of the text consumes one byte, so the caller resumes at the
  // next.
  if (text.size() < width) return {kInvalidRune, 1};
  for (size_t i = 1; i < width; ++i) {
    uint8_t b = byte(i);
    uint8_t min = i == 1 ? lo : 0x80, max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return {kInvalidRune, 1};
    // Each further byte adds six bits: E2 82 AC goes from 0x2 through 0x82 to 0x20AC.
    rune = (rune << 6) | (b & 0x3F);
  }
  return {rune, width};
}

// Expects a real code point: r is not checked, so a caller must deal with kInvalidRune first.
void appendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool isValidUtf8(std::string_view text) {
  while (!text.empty()) {
    auto [rune, width] = decodeUtf8(text);
    if (rune == kInvalidRune) return false;
    text.remove_prefix(width);
  }
  return true;
}

}  // namespace cofrix
