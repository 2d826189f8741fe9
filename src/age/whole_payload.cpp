/*
 * Opens a payload by position rather than in sequence: a chunk's index alone fixes where it is
 * read, its nonce and where its plaintext goes. The threads so share nothing they write, and
 * openInto joins them, takes one result per range and wipes the whole output if one failed.
 */
#include "age/whole_payload.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

#include "age/stream.h"
#include "base/secret_buffer.h"

namespace cofrix::age {
namespace {

// Sealed chunks read per call: few enough calls, and a small buffer per thread.
constexpr uint64_t kReadBatch = 4;
constexpr uint64_t kChunksPerThread = 16;

}  // namespace

unsigned payloadThreads(uint64_t chunks, unsigned maxThreads) {
  // 40 chunks and a limit of 8 give 2 threads; 15 chunks give 1. The result is never zero, as
  // openInto divides by it.
  const uint64_t useful = std::max<uint64_t>(chunks / kChunksPerThread, 1);
  return static_cast<unsigned>(std::min<uint64_t>(useful, std::max(maxThreads, 1u)));
}

Result<WholePayload> WholePayload::begin(const FileKey& fileKey,
                                         std::span<const uint8_t, kPayloadNonceSize> nonce,
                                         const PositionalSource& source, uint64_t first,
                                         uint64_t end) {
  // A reversed range counts as length zero, which is refused, so the constructor's end - first
  // cannot wrap.
  const uint64_t plaintext = TRY(sealedPlaintextSize(end > first ? end - first : 0));
  return WholePayload(TRY(payloadKey(fileKey, nonce)), source, first, end, plaintext);
}

Result<uint64_t> sealedPlaintextSize(uint64_t sealed) {
  const uint64_t chunks = (sealed + kSealedChunkSize - 1) / kSealedChunkSize;
  // With 16-byte tags, 65,600 sealed bytes make 2 chunks, the last of 48 bytes, and 65,568 bytes
  // of plaintext.
  const uint64_t lastSize = sealed - (chunks ? chunks - 1 : 0) * kSealedChunkSize;
  if (chunks == 0 || lastSize < crypto::kTagSize) return fail("payload is truncated");
  if (lastSize == crypto::kTagSize && chunks > 1) return fail("payload ends with an empty chunk");
  return sealed - chunks * crypto::kTagSize;
}

Result<void> WholePayload::openRange(uint64_t from, uint64_t to, std::span<uint8_t> out) const {
  crypto::Aead aead = TRY(crypto::Aead::create(key_));
  const uint64_t plainEnd = std::min<uint64_t>(to * kChunkSize, out.size());
  prefault(out.subspan(from * kChunkSize, plainEnd - from * kChunkSize));
  const uint64_t start = first_ + from * kSealedChunkSize;
  // One byte more than the last chunk: a file that grew since its length
  // was taken has bytes no chunk covers.
  ByteBuffer sealed(std::min(kReadBatch * kSealedChunkSize, end_ - start) + 1);
  for (uint64_t batch = from; batch < to; batch += kReadBatch) {
    const uint64_t offset = first_ + batch * kSealedChunkSize;
    const uint64_t want = std::min(end_, offset + sealed.size() - 1) - offset;
    // Only a batch that reaches end_ asks for the extra byte; elsewhere it would be the next
    // chunk's first byte and pass for trailing data.
    const uint64_t ask = offset + want == end_ ? want + 1 : want;
    const uint64_t got = TRY(source_->readAt(offset, std::span(sealed).first(ask)));
    if (got > want) return fail("payload has trailing data");
    if (got < want) return fail("payload is truncated");
    for (uint64_t i = batch; i < std::min(to, batch + kReadBatch); ++i) {
      const size_t at = (i - batch) * kSealedChunkSize;
      const size_t size = std::min<uint64_t>(kSealedChunkSize, want - at);
      // The index counts from the start of the payload, not of the range. The last flag makes a
      // file cut at a chunk boundary fail to open.
      const auto nonce = ChunkNonce::at(i, i + 1 == chunks_);
      if (!aead.open(nonce, std::span(sealed).subspan(at, size), out.subspan(i * kChunkSize)))
        return fail("payload authentication failed");
    }
  }
  return {};
}

Result<void> WholePayload::openInto(std::span<uint8_t> out, unsigned maxThreads) const {
  if (out.size() != plaintextSize_) return fail("payload buffer has the wrong size");
  const unsigned threads = payloadThreads(chunks_, maxThreads);
  std::vector<Result<void>> results(threads);
  {
    auto share = [&](unsigned t) {
      // 50 chunks on 3 threads split into [0, 16), [16, 33) and [33, 50), without gap or overlap.
      results[t] = openRange(chunks_ * t / threads, chunks_ * (t + 1) / threads, out);
    };
    // Declared after share and inside the block, so the threads are joined before share goes and
    // before results are read.
    std::vector<std::jthread> workers;
    for (unsigned t = 1; t < threads; ++t) {
      try {
        workers.emplace_back(share, t);
      } catch (const std::system_error&) {
        share(t);  // no thread to be had: this one does the share
      }
    }
    share(0);
  }
  Result<void> outcome = {};
  for (Result<void>& r : results) {
    if (!r) {
      outcome = std::move(r);
      break;
    }
  }
  if (!outcome) wipe(out);
  return outcome;
}

}  // namespace cofrix::age
