// The age v1 file format (raw, unarmoured): streaming encryption to a set of
// recipients and streaming decryption with a set of identities.
#pragma once

#include <memory>
#include <span>

#include "age/header.h"
#include "age/scrypt.h"
#include "age/stream.h"
#include "age/types.h"
#include "age/whole_payload.h"
#include "age/x25519.h"
#include "base/io.h"

namespace cofrix::age {

class Encryptor {
 public:
  // Writes the header and the payload nonce to the sink before returning.
  static Result<Encryptor> begin(Sink& sink, std::span<const Recipient* const> recipients);
  Result<void> write(std::span<const uint8_t> data) { return payload_.write(data); }
  // Seals the final chunk. A file is complete only after close succeeds.
  Result<void> close() { return payload_.close(); }

 private:
  explicit Encryptor(PayloadWriter payload) : payload_(std::move(payload)) {}
  PayloadWriter payload_;
};

class Decryptor final : public Source {
 public:
  // Reads and authenticates the header; plaintext then comes from read().
  // `readAhead` sizes the buffer the header is read through; reads of a
  // whole chunk bypass it, so a large one only pays off for sources where
  // fewer, larger reads matter (a pipe or a file read end to end).
  static Result<std::unique_ptr<Decryptor>> open(Source& source,
                                                 std::span<const Identity* const> identities,
                                                 const HeaderLimits& limits = {},
                                                 size_t readAhead = 4096);
  // Plaintext as it is read; 0 at the authenticated end of the file.
  Result<size_t> read(std::span<uint8_t> out) override { return payload_.read(out); }

 private:
  Decryptor(std::unique_ptr<BufferedSource> buffered, PayloadReader payload)
      : buffered_(std::move(buffered)), payload_(std::move(payload)) {}
  std::unique_ptr<BufferedSource> buffered_;
  PayloadReader payload_;
};

// Decrypts a whole file read by position, such as a regular file of `size`
// bytes: the header as Decryptor reads it, then every chunk at once.
class WholeDecryptor {
 public:
  static Result<WholeDecryptor> open(const PositionalSource& file, uint64_t size,
                                     std::span<const Identity* const> identities,
                                     const HeaderLimits& limits = {});
  uint64_t plaintextSize() const { return payload_.plaintextSize(); }
  // `out` holds exactly plaintextSize() bytes; on failure it holds no plaintext.
  Result<void> decryptInto(std::span<uint8_t> out, unsigned maxThreads = defaultThreads()) const {
    return payload_.openInto(out, maxThreads);
  }
  // The machine's cores, at most four.
  static unsigned defaultThreads();

 private:
  // Enough for the header and the payload of a small file.
  static constexpr size_t kReadAhead = 64 * 1024;
  WholeDecryptor(std::unique_ptr<ReadAheadSource> head, WholePayload payload)
      : head_(std::move(head)), payload_(std::move(payload)) {}
  std::unique_ptr<ReadAheadSource> head_;  // the payload reads through it
  WholePayload payload_;
};

// The plaintext size of a file of `size` bytes, from the length of its
// payload once the header's structure is read; no key is needed, and nothing
// is authenticated, so it describes the file only as far as it is well formed.
Result<uint64_t> plaintextSizeOf(const PositionalSource& file, uint64_t size,
                                 const HeaderLimits& limits = {});

}  // namespace cofrix::age
