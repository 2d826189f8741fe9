// The age payload of a file read by position and opened whole, for callers
// that want every byte in memory: the chunks are split among threads, and
// each opens its share straight into the caller's buffer.
#pragma once

#include <span>

#include "age/crypto.h"
#include "age/stream.h"
#include "age/types.h"
#include "base/io.h"

namespace cofrix::age {

class WholePayload {
 public:
  // The sealed chunks run from `first` to `end`, after the payload nonce.
  // Their length alone fixes the plaintext size, so it is known (and checked
  // for a well-formed final chunk) before anything is decrypted.
  static Result<WholePayload> begin(const FileKey& fileKey,
                                    std::span<const uint8_t, kPayloadNonceSize> nonce,
                                    const PositionalSource& source, uint64_t first, uint64_t end);
  uint64_t plaintextSize() const { return plaintextSize_; }
  // Opens every chunk into `out`, which holds exactly plaintextSize() bytes,
  // on up to `maxThreads` threads. On failure `out` holds no plaintext.
  Result<void> openInto(std::span<uint8_t> out, unsigned maxThreads) const;

 private:
  WholePayload(crypto::Key key, const PositionalSource& source, uint64_t first, uint64_t end,
               uint64_t plaintextSize)
      : key_(std::move(key)), source_(&source), first_(first), end_(end),
        chunks_((end - first + kSealedChunkSize - 1) / kSealedChunkSize),
        plaintextSize_(plaintextSize) {}
  // Opens chunks [from, to) into `out`, which starts at plaintext offset 0.
  Result<void> openRange(uint64_t from, uint64_t to, std::span<uint8_t> out) const;

  crypto::Key key_;
  const PositionalSource* source_;
  uint64_t first_, end_;  // where the first sealed chunk starts, where the last ends
  uint64_t chunks_;
  uint64_t plaintextSize_;
};

// The plaintext size of `sealed` bytes of sealed chunks, or why no payload
// of that length can be well formed.
Result<uint64_t> sealedPlaintextSize(uint64_t sealed);

// Threads worth starting for `chunks` chunks: each must have a megabyte or so
// to open, or starting it costs more than it saves.
unsigned payloadThreads(uint64_t chunks, unsigned maxThreads);

}  // namespace cofrix::age
