// The textual age v1 header: version line, recipient stanzas, MAC line.
#pragma once

#include <array>
#include <span>
#include <string>
#include <vector>

#include "age/types.h"
#include "base/io.h"

namespace cofrix::age {

struct HeaderLimits {
  // No file the program writes comes near these; they keep a hostile file
  // from costing unbounded memory or one X25519 operation per stanza forever.
  size_t maxBytes = 1 << 20;
  size_t maxStanzas = 1024;
};

struct Header {
  std::vector<Stanza> stanzas;
  std::array<uint8_t, 32> mac{};
  // Every byte the MAC covers: the header up to and including "---".
  std::string macInput;
};

Result<Header> readHeader(BufferedSource& in, const HeaderLimits& limits = {});

// The header text up to and including "---", as the MAC covers it.
std::string encodeHeaderForMac(std::span<const Stanza> stanzas);
// Appends the MAC line to the text above.
Result<std::string> encodeHeader(std::span<const Stanza> stanzas, const FileKey& fileKey);

Result<std::array<uint8_t, 32>> headerMac(const FileKey& fileKey, std::string_view macInput);

}  // namespace cofrix::age
