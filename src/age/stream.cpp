#include "age/stream.h"

#include <cstring>

namespace cofrix::age {
namespace {

Result<crypto::Aead> payloadAead(const FileKey& fileKey, std::span<const uint8_t> nonce) {
  crypto::Key key = TRY(crypto::hkdfSha256(fileKey.span(), nonce, "payload"));
  return crypto::Aead::create(key);
}

}  // namespace

std::array<uint8_t, crypto::kNonceSize> ChunkNonce::next(bool last) {
  std::array<uint8_t, crypto::kNonceSize> n{};
  // The top three counter bytes stay zero: 2^64 chunks is beyond any file.
  for (int i = 0; i < 8; ++i) n[10 - i] = static_cast<uint8_t>(counter_ >> (8 * i));
  n[11] = last ? 1 : 0;
  ++counter_;
  return n;
}

PayloadWriter::PayloadWriter(crypto::Aead aead, Sink& sink)
    : aead_(std::move(aead)), sink_(&sink), sealed_(kSealedChunkSize) {
  plain_.reserve(kChunkSize);
}

Result<PayloadWriter> PayloadWriter::begin(const FileKey& fileKey, Sink& sink) {
  std::array<uint8_t, kPayloadNonceSize> nonce{};
  TRY(crypto::randomBytes(nonce));
  PayloadWriter w(TRY(payloadAead(fileKey, nonce)), sink);
  TRY(sink.write(nonce));
  return w;
}

Result<void> PayloadWriter::sealChunk(bool last) {
  auto nonce = nonce_.next(last);
  TRY(aead_.seal(nonce, plain_, sealed_));
  TRY(sink_->write(std::span(sealed_).first(plain_.size() + crypto::kTagSize)));
  wipe(plain_);
  plain_.clear();
  return {};
}

Result<void> PayloadWriter::write(std::span<const uint8_t> data) {
  if (closed_) return fail("write to a closed age payload");
  while (!data.empty()) {
    // A full chunk is sealed only once more data arrives: the final chunk
    // must carry the last flag, and it may be a full one.
    if (plain_.size() == kChunkSize) TRY(sealChunk(false));
    size_t n = std::min(kChunkSize - plain_.size(), data.size());
    plain_.insert(plain_.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
    data = data.subspan(n);
  }
  return {};
}

Result<void> PayloadWriter::close() {
  if (closed_) return fail("age payload closed twice");
  closed_ = true;
  return sealChunk(true);
}

PayloadReader::PayloadReader(crypto::Aead aead, Source& source)
    : aead_(std::move(aead)), source_(&source), sealed_(kSealedChunkSize + 1) {
  plain_.reserve(kChunkSize);
}

Result<PayloadReader> PayloadReader::begin(const FileKey& fileKey, Source& source) {
  std::array<uint8_t, kPayloadNonceSize> nonce{};
  size_t n = TRY(readFull(source, nonce));
  if (n != nonce.size()) return fail("payload is truncated: no nonce");
  return PayloadReader(TRY(payloadAead(fileKey, nonce)), source);
}

Result<void> PayloadReader::openChunk() {
  size_t n = TRY(readFull(*source_, std::span(sealed_).subspan(carried_)));
  size_t total = carried_ + n;
  // One byte beyond a full sealed chunk proves this chunk is not the last.
  bool last = total <= kSealedChunkSize;
  size_t size = last ? total : kSealedChunkSize;
  if (size < crypto::kTagSize) return fail("payload is truncated");
  if (last && size == crypto::kTagSize && nonce_.index() > 0)
    return fail("payload ends with an empty chunk");
  bool firstChunk = nonce_.index() == 0;
  auto nonce = nonce_.next(last);
  plain_.resize(size - crypto::kTagSize);
  auto opened = aead_.open(nonce, std::span(sealed_).first(size), plain_);
  if (!opened) {
    plain_.clear();
    if (last && size == kSealedChunkSize) return fail("payload is truncated or damaged");
    return fail(firstChunk ? "payload authentication failed" : "payload is damaged");
  }
  plainPos_ = 0;
  finished_ = last;
  if (!last) {
    sealed_[0] = sealed_[kSealedChunkSize];
    carried_ = 1;
  }
  return {};
}

Result<size_t> PayloadReader::read(std::span<uint8_t> out) {
  if (plainPos_ == plain_.size()) {
    wipe(plain_);
    plain_.clear();
    plainPos_ = 0;
    if (finished_) return size_t{0};
    TRY(openChunk());
  }
  size_t n = std::min(out.size(), plain_.size() - plainPos_);
  std::memcpy(out.data(), plain_.data() + plainPos_, n);
  plainPos_ += n;
  return n;
}

}  // namespace cofrix::age
