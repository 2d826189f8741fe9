#include "age/stream.h"

#include <cstring>

namespace cofrix::age {
namespace {

Result<crypto::Aead> payloadAead(const FileKey& fileKey, std::span<const uint8_t> nonce) {
  return crypto::Aead::create(TRY(payloadKey(fileKey, nonce)));
}

}  // namespace

Result<crypto::Key> payloadKey(const FileKey& fileKey, std::span<const uint8_t> nonce) {
  return crypto::hkdfSha256(fileKey.span(), nonce, "payload");
}

std::array<uint8_t, crypto::kNonceSize> ChunkNonce::at(uint64_t index, bool last) {
  std::array<uint8_t, crypto::kNonceSize> n{};
  // The top three counter bytes stay zero: 2^64 chunks is beyond any file.
  for (int i = 0; i < 8; ++i) n[10 - i] = static_cast<uint8_t>(index >> (8 * i));
  n[11] = last ? 1 : 0;
  return n;
}

// Sealed output is gathered into larger writes; it is ciphertext, so holding
// more than one chunk of it costs nothing in secrecy.
constexpr size_t kSealedBatch = 16;

PayloadWriter::PayloadWriter(crypto::Aead aead, Sink& sink)
    : aead_(std::move(aead)), sink_(&sink), plain_(kChunkSize), sealed_(kSealedChunkSize * kSealedBatch) {}

Result<PayloadWriter> PayloadWriter::begin(const FileKey& fileKey, Sink& sink) {
  std::array<uint8_t, kPayloadNonceSize> nonce{};
  TRY(crypto::randomBytes(nonce));
  PayloadWriter w(TRY(payloadAead(fileKey, nonce)), sink);
  TRY(sink.write(nonce));
  return w;
}

Result<void> PayloadWriter::flush() {
  TRY(sink_->write(std::span(sealed_).first(sealedLen_)));
  sealedLen_ = 0;
  return {};
}

Result<void> PayloadWriter::seal(std::span<const uint8_t> plain, bool last) {
  if (sealed_.size() - sealedLen_ < kSealedChunkSize) TRY(flush());
  auto nonce = nonce_.next(last);
  TRY(aead_.seal(nonce, plain, std::span(sealed_).subspan(sealedLen_)));
  sealedLen_ += plain.size() + crypto::kTagSize;
  return {};
}

Result<void> PayloadWriter::remember(Result<void> result) {
  if (!result) failed_ = result.error();
  return result;
}

Result<void> PayloadWriter::write(std::span<const uint8_t> data) {
  if (failed_) return fail(*failed_);
  if (closed_) return fail("write to a closed age payload");
  return remember(append(data));
}

Result<void> PayloadWriter::close() {
  if (failed_) return fail(*failed_);
  if (closed_) return fail("age payload closed twice");
  closed_ = true;
  return remember(finish());
}

Result<void> PayloadWriter::append(std::span<const uint8_t> data) {
  while (!data.empty()) {
    // A full chunk is sealed only once more data arrives: the final chunk
    // must carry the last flag, and it may be a full one.
    if (plainLen_ == kChunkSize) {
      TRY(seal(std::span(plain_).first(plainLen_), false));
      plainLen_ = 0;
    }
    if (plainLen_ == 0 && data.size() > kChunkSize) {
      // Whole chunks straight from the caller's buffer, without a copy.
      TRY(seal(data.first(kChunkSize), false));
      data = data.subspan(kChunkSize);
      continue;
    }
    size_t n = std::min(kChunkSize - plainLen_, data.size());
    std::memcpy(plain_.data() + plainLen_, data.data(), n);
    plainLen_ += n;
    data = data.subspan(n);
  }
  return {};
}

Result<void> PayloadWriter::finish() {
  TRY(seal(std::span(plain_).first(plainLen_), true));
  wipe(std::span(plain_).first(plainLen_));
  plainLen_ = 0;
  return flush();
}

PayloadReader::PayloadReader(crypto::Aead aead, Source& source)
    : aead_(std::move(aead)), source_(&source), plain_(kChunkSize), sealed_(kSealedChunkSize + 1) {}

Result<PayloadReader> PayloadReader::begin(const FileKey& fileKey, Source& source) {
  std::array<uint8_t, kPayloadNonceSize> nonce{};
  size_t n = TRY(readFull(source, nonce));
  if (n != nonce.size()) return fail("payload is truncated: no nonce");
  return PayloadReader(TRY(payloadAead(fileKey, nonce)), source);
}

Result<size_t> PayloadReader::openChunk(std::span<uint8_t> dst) {
  size_t n = TRY(readFull(*source_, std::span(sealed_).subspan(carried_)));
  size_t total = carried_ + n;
  // One byte beyond a full sealed chunk proves this chunk is not the last.
  bool last = total <= kSealedChunkSize;
  size_t size = last ? total : kSealedChunkSize;
  if (size < crypto::kTagSize) return fail("payload is truncated");
  if (last && size == crypto::kTagSize && nonce_.index() > 0)
    return fail("payload ends with an empty chunk");
  auto nonce = nonce_.next(last);
  if (!aead_.open(nonce, std::span(sealed_).first(size), dst)) {
    if (last && size == kSealedChunkSize) return fail("payload is truncated or damaged");
    return fail("payload authentication failed");
  }
  finished_ = last;
  if (!last) {
    sealed_[0] = sealed_[kSealedChunkSize];
    carried_ = 1;
  }
  return size - crypto::kTagSize;
}

Result<size_t> PayloadReader::read(std::span<uint8_t> out) {
  if (out.empty()) return size_t{0};
  while (plainPos_ == plainLen_) {
    if (finished_) return size_t{0};
    // Large reads take a whole chunk straight into the caller's buffer.
    if (out.size() >= kChunkSize) {
      size_t n = TRY(openChunk(out));
      if (n) return n;
      continue;
    }
    plainLen_ = TRY(openChunk(plain_));
    plainPos_ = 0;
  }
  size_t n = std::min(out.size(), plainLen_ - plainPos_);
  std::memcpy(out.data(), plain_.data() + plainPos_, n);
  plainPos_ += n;
  return n;
}

}  // namespace cofrix::age
