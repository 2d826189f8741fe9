// Builders for age files in tests: whole files from chosen stanzas, and
// decryption of a byte string into memory.
#pragma once

#include <string>
#include <vector>

#include "age/age.h"

namespace cofrix::age::testing {

inline std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string text(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

inline Result<std::string> encrypt(std::string_view plaintext,
                                   std::vector<const Recipient*> recipients) {
  std::vector<uint8_t> out;
  VectorSink sink(out);
  auto enc = TRY(Encryptor::begin(sink, recipients));
  TRY(enc.write(bytes(plaintext)));
  TRY(enc.close());
  return text(out);
}

inline Result<std::string> decrypt(std::string_view file, std::vector<const Identity*> ids,
                                   const HeaderLimits& limits = {}) {
  SpanSource src(bytes(file));
  auto dec = TRY(Decryptor::open(src, ids, limits));
  std::string out;
  std::vector<uint8_t> buf(10000);
  for (;;) {
    size_t n = TRY(dec->read(buf));
    if (n == 0) return out;
    out.append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
  }
}

// A complete file for a known file key, with whatever stanzas a test wants.
inline std::string buildFile(const FileKey& key, const std::vector<Stanza>& stanzas,
                             std::string_view plaintext) {
  std::vector<uint8_t> out;
  VectorSink sink(out);
  std::string header = *encodeHeader(stanzas, key);
  out.insert(out.end(), header.begin(), header.end());
  auto w = PayloadWriter::begin(key, sink);
  (void)w->write(bytes(plaintext));
  (void)w->close();
  return text(out);
}

inline FileKey fixedKey(uint8_t seed) {
  FileKey k;
  for (size_t i = 0; i < k.size(); ++i) k.data()[i] = static_cast<uint8_t>(seed + i);
  return k;
}

}  // namespace cofrix::age::testing
