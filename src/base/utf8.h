// UTF-8 decoding that treats each byte of a bad sequence as one invalid rune,
// so callers can escape or replace it byte by byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cofrix {

inline constexpr char32_t kInvalidRune = 0xFFFFFFFF;

struct DecodedRune {
  char32_t rune;  // kInvalidRune for a byte that starts no valid sequence
  size_t width;   // bytes consumed; 1 when invalid
};

// Decodes the first rune of a non-empty text. Overlong forms, surrogates and
// values above U+10FFFF are invalid.
DecodedRune decodeUtf8(std::string_view text);

void appendUtf8(std::string& out, char32_t rune);

// Every byte is part of a valid sequence.
bool isValidUtf8(std::string_view text);

}  // namespace cofrix
