// The age payload: a 16-byte nonce, then STREAM chunks of 64 KiB sealed with
// ChaCha20-Poly1305 under a key derived from the file key and that nonce.
// Each side holds at most one chunk of plaintext, wiped as it goes.
#pragma once

#include <array>
#include <optional>
#include <span>

#include "age/crypto.h"
#include "age/types.h"
#include "base/io.h"

namespace cofrix::age {

constexpr size_t kChunkSize = 64 * 1024;
constexpr size_t kSealedChunkSize = kChunkSize + crypto::kTagSize;
constexpr size_t kPayloadNonceSize = 16;

// Counts chunks and builds the STREAM nonce: 11-byte big-endian counter, last flag.
class ChunkNonce {
 public:
  static std::array<uint8_t, crypto::kNonceSize> at(uint64_t index, bool last);
  std::array<uint8_t, crypto::kNonceSize> next(bool last) { return at(counter_++, last); }
  uint64_t index() const { return counter_; }

 private:
  uint64_t counter_ = 0;
};

// The key the payload's chunks are sealed under, from the file key and the payload nonce.
Result<crypto::Key> payloadKey(const FileKey& fileKey, std::span<const uint8_t> nonce);

class PayloadWriter {
 public:
  // Writes the nonce to the sink at once.
  static Result<PayloadWriter> begin(const FileKey& fileKey, Sink& sink);
  // After a failure every later call gives that failure again: a payload
  // with a chunk missing must never be closed as if whole.
  Result<void> write(std::span<const uint8_t> data);
  // Seals the final chunk; the writer takes no more data afterwards.
  Result<void> close();

 private:
  PayloadWriter(crypto::Aead aead, Sink& sink);
  Result<void> append(std::span<const uint8_t> data);
  Result<void> finish();
  Result<void> remember(Result<void> result);
  Result<void> seal(std::span<const uint8_t> plain, bool last);
  Result<void> flush();

  crypto::Aead aead_;
  Sink* sink_;
  ChunkNonce nonce_;
  SecretBytes plain_;            // fixed at one chunk; plainLen_ bytes in use
  size_t plainLen_ = 0;
  ByteBuffer sealed_;  // several sealed chunks, written out together
  size_t sealedLen_ = 0;
  bool closed_ = false;
  std::optional<Error> failed_;
};

class PayloadReader {
 public:
  // Reads the nonce from the source.
  static Result<PayloadReader> begin(const FileKey& fileKey, Source& source);
  // Plaintext as it is read; 0 once the final chunk has been handed out.
  Result<size_t> read(std::span<uint8_t> out);

 private:
  PayloadReader(crypto::Aead aead, Source& source);
  // Opens the next chunk into dst (at least kChunkSize bytes); returns its size.
  Result<size_t> openChunk(std::span<uint8_t> dst);

  crypto::Aead aead_;
  Source* source_;
  ChunkNonce nonce_;
  SecretBytes plain_;  // fixed at one chunk; [plainPos_, plainLen_) not yet handed out
  size_t plainPos_ = 0, plainLen_ = 0;
  ByteBuffer sealed_;  // one sealed chunk plus one byte of look-ahead
  size_t carried_ = 0;           // look-ahead bytes already at the front of sealed_
  bool finished_ = false;
};

}  // namespace cofrix::age
