/*
 * Moves bytes between streams, positioned sources, file descriptors and memory. A stream read may
 * come back short and reports the end as 0, so readFull and readAtMost loop until they have enough
 * or see that 0. Positioned reads fill the span unless the data ends, which lets PositionalStream
 * make a stream out of one by keeping just an offset. Reads and writes on descriptors retry after
 * EINTR, so callers never have to.
 */
#include "base/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace cofrix {

Result<size_t> readFull(Source& source, std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    size_t n = TRY(source.read(out.subspan(done)));
    if (n == 0) break;
    done += n;
  }
  return done;
}

Result<std::string> readAtMost(Source& source, size_t limit) {
  std::string out;
  constexpr size_t kChunk = 64 * 1024;
  while (out.size() < limit) {
    const size_t have = out.size();
    out.resize(have + std::min(kChunk, limit - have));
    const size_t n = TRY(source.read(
        {reinterpret_cast<uint8_t*>(out.data()) + have, out.size() - have}));
    // Cut back to what arrived before testing for the end, or the unread tail of the chunk would
    // be returned as zero bytes.
    out.resize(have + n);
    if (n == 0) break;
  }
  return out;
}

BufferedSource::BufferedSource(Source& inner, size_t capacity)
    : inner_(inner), buffer_(capacity) {}

// Both callers drain the buffer first, so the positions restart at 0 and the inner source is
// offered the whole capacity. False means it had nothing more.
Result<bool> BufferedSource::fill() {
  if (pos_ == end_) pos_ = end_ = 0;
  if (end_ == buffer_.size()) {
    std::memmove(buffer_.data(), buffer_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  size_t n = TRY(inner_.read(std::span(buffer_).subspan(end_)));
  end_ += n;
  return n > 0;
}

Result<std::string> BufferedSource::readLine(size_t maxLength) {
  std::string line;
  for (;;) {
    const uint8_t* start = buffer_.data() + pos_;
    const void* lf = std::memchr(start, '\n', end_ - pos_);
    size_t take = lf ? static_cast<size_t>(static_cast<const uint8_t*>(lf) - start) : end_ - pos_;
    // Checked before appending and summed over refills, so a line may span several buffers. The LF
    // is not counted: maxLength 3 accepts "abc" plus LF.
    if (line.size() + take > maxLength) return fail(ErrLineTooLong);
    line.append(reinterpret_cast<const char*>(start), take);
    pos_ += take;
    if (lf) {
      ++pos_;
      return line;
    }
    if (!TRY(fill())) return fail("unexpected end of file");
  }
}

Result<size_t> BufferedSource::read(std::span<uint8_t> out) {
  if (pos_ == end_) {
    // Reads as large as the buffer bypass it once it is drained.
    if (out.size() >= buffer_.size()) return inner_.read(out);
    if (!TRY(fill())) return size_t{0};
  }
  size_t n = std::min(out.size(), end_ - pos_);
  std::memcpy(out.data(), buffer_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<size_t> FdSource::read(std::span<uint8_t> out) {
  for (;;) {
    ssize_t n = ::read(fd_, out.data(), out.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return failErrno("read");
  }
}

Result<size_t> PositionalStream::read(std::span<uint8_t> out) {
  size_t n = TRY(source_.readAt(offset_, out));
  offset_ += n;
  return n;
}

Result<ReadAheadSource> ReadAheadSource::read(const PositionalSource& inner, size_t length) {
  ByteBuffer head(length);
  size_t n = TRY(inner.readAt(0, head));
  head.resize(n);
  // A short count from readAt means the source ended, so head_ holds all of it. A source of
  // exactly `length` bytes is not marked whole.
  return ReadAheadSource(inner, std::move(head), n < length);
}

Result<size_t> ReadAheadSource::readAt(uint64_t offset, std::span<uint8_t> out) const {
  // A range crossing the end of head_ goes to the inner source entirely. With 100 bytes in head_,
  // 10 bytes at 90 come from memory and 20 bytes at 90 do not.
  if (!whole_ && offset + out.size() > head_.size()) return inner_->readAt(offset, out);
  return SpanPositionalSource(head_).readAt(offset, out);
}

Result<size_t> FdPositionalSource::readAt(uint64_t offset, std::span<uint8_t> out) const {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n =
        ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return failErrno("read");
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

Result<size_t> SpanPositionalSource::readAt(uint64_t offset, std::span<uint8_t> out) const {
  // Must precede the subtraction, which would wrap for an offset past the end.
  if (offset >= data_.size()) return size_t{0};
  size_t n = std::min<uint64_t>(out.size(), data_.size() - offset);
  std::memcpy(out.data(), data_.data() + offset, n);
  return n;
}

Result<void> FdSink::write(std::span<const uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failErrno("write");
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

Result<void> WritebackSink::write(std::span<const uint8_t> data) {
  TRY(sink_.write(data));
  written_ += data.size();
#ifdef __linux__
  constexpr uint64_t kStep = 1 << 20;
  // started_ marks where the last request ended. Offsets count from this sink's first byte, so
  // they match the file when the descriptor starts at position 0.
  if (written_ - started_ >= kStep) {
    // Advice: the sync that follows reports any failure.
    (void)::sync_file_range(sink_.fd(), static_cast<off_t>(started_),
                            static_cast<off_t>(written_ - started_), SYNC_FILE_RANGE_WRITE);
    started_ = written_;
  }
#endif
  return {};
}

Result<size_t> SpanSource::read(std::span<uint8_t> out) {
  size_t n = std::min(out.size(), data_.size());
  if (n) std::memcpy(out.data(), data_.data(), n);
  data_ = data_.subspan(n);
  return n;
}

}  // namespace cofrix
