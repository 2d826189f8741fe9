// What the in-process benchmarks share: where their files go, and one small
// age file to copy wherever a vault needs many.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "age/age.h"
#include "age/x25519.h"
#include "base/io.h"

namespace cofrix::bench {

// $COFRIX_BENCH_DIR, or the system's temporary directory.
inline std::filesystem::path benchRoot() {
  const char* dir = std::getenv("COFRIX_BENCH_DIR");
  return dir ? std::filesystem::path(dir) : std::filesystem::temp_directory_path();
}

// "secret" encrypted to `identity`.
inline std::string sealedSample(const age::X25519Identity& identity) {
  ByteBuffer out;
  VectorSink sink(out);
  auto recipient = identity.recipient();
  const age::Recipient* recipients[] = {&recipient};
  auto writer = age::Encryptor::begin(sink, recipients);
  const std::string plain = "secret";
  if (!writer || !writer->write({reinterpret_cast<const uint8_t*>(plain.data()), plain.size()}) ||
      !writer->close())
    std::abort();
  return std::string(out.begin(), out.end());
}

}  // namespace cofrix::bench
