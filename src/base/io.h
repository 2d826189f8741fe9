// Byte streams at module edges: a source hands out bytes as they are read,
// a sink takes them as they are produced.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/secret.h"

namespace cofrix {

class Source {
 public:
  virtual ~Source() = default;
  // Reads up to out.size() bytes; 0 means end of stream.
  virtual Result<size_t> read(std::span<uint8_t> out) = 0;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Takes all of `data` or fails.
  virtual Result<void> write(std::span<const uint8_t> data) = 0;
};

// Reads until `out` is full or the stream ends; returns how much was read.
Result<size_t> readFull(Source& source, std::span<uint8_t> out);
// Reads to the end of the stream, but never more than `limit` bytes.
Result<std::string> readAtMost(Source& source, size_t limit);

inline const Error ErrLineTooLong("line too long");

// A source with a read-ahead buffer, for formats that start with lines of
// text and continue with binary data from the same stream.
class BufferedSource final : public Source {
 public:
  explicit BufferedSource(Source& inner, size_t capacity = 64 * 1024);
  // The next line without its LF. Fails at end of stream before a LF, or
  // when the line would be longer than maxLength bytes.
  Result<std::string> readLine(size_t maxLength);
  Result<size_t> read(std::span<uint8_t> out) override;
  // Bytes taken from the inner source but not yet handed out.
  size_t pending() const { return end_ - pos_; }

 private:
  Result<bool> fill();
  Source& inner_;
  ByteBuffer buffer_;
  size_t pos_ = 0, end_ = 0;
};

// Bytes read by position, from any number of threads at once.
class PositionalSource {
 public:
  virtual ~PositionalSource() = default;
  // Reads until `out` is full or the end; returns how much was read.
  virtual Result<size_t> readAt(uint64_t offset, std::span<uint8_t> out) const = 0;
};

// A positional source read from `offset` on, as a stream.
class PositionalStream final : public Source {
 public:
  PositionalStream(const PositionalSource& source, uint64_t offset)
      : source_(source), offset_(offset) {}
  Result<size_t> read(std::span<uint8_t> out) override;
  uint64_t offset() const { return offset_; }

 private:
  const PositionalSource& source_;
  uint64_t offset_;
};

// A positional source whose first bytes are read once, up front: a format
// read from the start in small pieces costs one call, and a small file
// read this way costs no other. Reads past those bytes go to the source.
class ReadAheadSource final : public PositionalSource {
 public:
  static Result<ReadAheadSource> read(const PositionalSource& inner, size_t length);
  Result<size_t> readAt(uint64_t offset, std::span<uint8_t> out) const override;

 private:
  ReadAheadSource(const PositionalSource& inner, ByteBuffer head, bool whole)
      : inner_(&inner), head_(std::move(head)), whole_(whole) {}
  const PositionalSource* inner_;
  ByteBuffer head_;
  bool whole_;  // the source ended within head_
};

class FdPositionalSource final : public PositionalSource {
 public:
  explicit FdPositionalSource(int fd) : fd_(fd) {}
  Result<size_t> readAt(uint64_t offset, std::span<uint8_t> out) const override;

 private:
  int fd_;
};

class SpanPositionalSource final : public PositionalSource {
 public:
  explicit SpanPositionalSource(std::span<const uint8_t> data) : data_(data) {}
  Result<size_t> readAt(uint64_t offset, std::span<uint8_t> out) const override;

 private:
  std::span<const uint8_t> data_;
};

class FdSource final : public Source {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  Result<size_t> read(std::span<uint8_t> out) override;

 private:
  int fd_;
};

class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  Result<void> write(std::span<const uint8_t> data) override;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A file sink that, on Linux, starts writing each megabyte to disk as
// they arrive, so the sync that ends a large store finds most of it done.
class WritebackSink final : public Sink {
 public:
  explicit WritebackSink(int fd) : sink_(fd) {}
  Result<void> write(std::span<const uint8_t> data) override;

 private:
  FdSink sink_;
  uint64_t written_ = 0, started_ = 0;
};

class SpanSource final : public Source {
 public:
  explicit SpanSource(std::span<const uint8_t> data) : data_(data) {}
  Result<size_t> read(std::span<uint8_t> out) override;

 private:
  std::span<const uint8_t> data_;
};

// Appends to a vector of any allocator (plain or wiping).
template <typename Vector>
class VectorSink final : public Sink {
 public:
  explicit VectorSink(Vector& out) : out_(out) {}
  Result<void> write(std::span<const uint8_t> data) override {
    out_.insert(out_.end(), data.begin(), data.end());
    return {};
  }

 private:
  Vector& out_;
};

}  // namespace cofrix
