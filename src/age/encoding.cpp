/*
 * Turns bytes into unpadded base64 or Bech32 text and back. Both decoders look characters up in
 * reverse tables built at compile time, where -1 marks a character outside the alphabet. Bech32
 * works on 5-bit values: convertBits regroups the bytes, hrpExpand spreads the prefix in front of
 * them, and polymod runs over both. The encoder picks the checksum that makes polymod give 1, and
 * the decoder insists on that result before it regroups to bytes.
 */
#include "age/encoding.h"

#include <array>

namespace cofrix::age {
namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The index goes through uint8_t because a plain char may be negative. Passing n without the
// terminating NUL keeps that character at -1.
constexpr std::array<int8_t, 256> reverseTable(const char* alphabet, size_t n) {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (size_t i = 0; i < n; ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kB64Rev = reverseTable(kB64, 64);

constexpr char kBech32[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr auto kBech32Rev = reverseTable(kBech32, 32);

uint32_t polymod(const SecretBytes& values) {
  static constexpr uint32_t gen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  uint32_t chk = 1;
  for (uint8_t v : values) {
    // chk holds 30 bits: the top five are taken out here, the lower 25 move up to admit the 5-bit
    // v, and each bit set in top folds in one constant.
    uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i)
      if ((top >> i) & 1) chk ^= gen[i];
  }
  return chk;
}

SecretBytes hrpExpand(std::string_view hrp) {
  SecretBytes out;
  out.reserve(hrp.size() * 2 + 1);
  for (char c : hrp) out.push_back(static_cast<uint8_t>(c) >> 5);
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<uint8_t>(c) & 31);
  return out;
}

// Regroups bits; with pad=false, leftover bits must be fewer than `from` and zero.
std::optional<SecretBytes> convertBits(std::span<const uint8_t> in, int from, int to, bool pad) {
  uint32_t acc = 0;
  int bits = 0;
  const uint32_t maxv = (1u << to) - 1;
  SecretBytes out;
  out.reserve(in.size() * from / to + 1);
  for (uint8_t v : in) {
    acc = (acc << from) | v;
    bits += from;
    while (bits >= to) {
      bits -= to;
      out.push_back(static_cast<uint8_t>((acc >> bits) & maxv));
    }
  }
  // From 5 to 8 bits, two values make one byte with 2 bits over, which must be zero. Three values
  // leave 7 bits, a whole surplus value, and are refused.
  if (pad) {
    if (bits) out.push_back(static_cast<uint8_t>((acc << (to - bits)) & maxv));
  } else if (bits >= from || ((acc << (to - bits)) & maxv)) {
    wipe(&acc, sizeof acc);
    return std::nullopt;
  }
  wipe(&acc, sizeof acc);
  return out;
}

}  // namespace

// Rounds up to whole characters: 1 byte gives 13 / 6 = 2, and 32 bytes give 261 / 6 = 43.
size_t base64EncodedLength(size_t n) { return (n * 8 + 5) / 6; }

std::string base64Encode(std::span<const uint8_t> data) {
  std::string out;
  out.reserve(base64EncodedLength(data.size()));
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = data[i] << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::vector<uint8_t>> base64Decode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int8_t v = kB64Rev[static_cast<uint8_t>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      // Clearing the written bits leaves just the remainder, which the final check relies on: "QQ"
      // gives 65 with 0 left, while "QR" leaves 1 and is refused.
      acc &= (1u << bits) - 1;
    }
  }
  // Canonical: the bits left over after the last byte must be zero.
  if (acc != 0) return std::nullopt;
  return out;
}

SecretBytes bech32Encode(std::string_view hrp, std::span<const uint8_t> data) {
  std::string lowerHrp(hrp);
  for (char& c : lowerHrp)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  SecretBytes values = *convertBits(data, 8, 5, true);
  SecretBytes check = hrpExpand(lowerHrp);
  check.insert(check.end(), values.begin(), values.end());
  // Six zeros hold the checksum's place, so mod becomes the 30 bits that must replace them for
  // polymod to give 1.
  check.insert(check.end(), 6, 0);
  uint32_t mod = polymod(check) ^ 1;
  SecretBytes out(lowerHrp.begin(), lowerHrp.end());
  out.reserve(lowerHrp.size() + 1 + values.size() + 6);
  out.push_back('1');
  for (uint8_t v : values) out.push_back(static_cast<uint8_t>(kBech32[v]));
  for (int i = 0; i < 6; ++i) out.push_back(static_cast<uint8_t>(kBech32[(mod >> (5 * (5 - i))) & 31]));
  return out;
}

Result<Bech32> bech32Decode(std::string_view text) {
  bool lower = false, upper = false;
  for (char c : text) {
    if (c < 33 || c > 126) return fail("bech32: invalid character");
    lower |= (c >= 'a' && c <= 'z');
    upper |= (c >= 'A' && c <= 'Z');
  }
  if (lower && upper) return fail("bech32: mixed case");
  size_t sep = text.rfind('1');
  // Requires a prefix character and six checksum characters, so the resize below cannot underflow.
  // The last '1' is the separator because the data alphabet has none, though a prefix may.
  if (sep == std::string_view::npos || sep < 1 || sep + 7 > text.size())
    return fail("bech32: invalid separator position");
  auto lowered = [](char c) {
    return static_cast<uint8_t>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  };
  Bech32 out;
  for (char c : text.substr(0, sep)) out.hrp += static_cast<char>(lowered(c));
  SecretBytes values;
  values.reserve(text.size() - sep - 1);
  for (size_t i = sep + 1; i < text.size(); ++i) {
    int8_t v = kBech32Rev[lowered(text[i])];
    if (v < 0) return fail("bech32: invalid character in data part");
    values.push_back(static_cast<uint8_t>(v));
  }
  SecretBytes check = hrpExpand(out.hrp);
  check.insert(check.end(), values.begin(), values.end());
  if (polymod(check) != 1) return fail("bech32: invalid checksum");
  values.resize(values.size() - 6);
  auto bytes = convertBits(values, 5, 8, false);
  if (!bytes) return fail("bech32: invalid data padding");
  out.data = std::move(*bytes);
  return out;
}

}  // namespace cofrix::age
