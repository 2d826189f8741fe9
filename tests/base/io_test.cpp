/*
 * Checks line and binary reading through a small buffer, and a read-ahead that keeps the first
 * bytes of a positional source in memory. In-memory sources stand behind both, and a counting
 * wrapper shows which reads still reached the source.
 */
#include "base/io.h"

#include <gtest/gtest.h>

#include <string>

namespace cofrix {
namespace {

// Views the characters without copying them, so the string must outlive the span.
std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(BufferedSource, LinesThenBinaryFromOneStream) {
  std::string data = "first\nsecond\n" + std::string(100000, 'x');
  SpanSource src(bytes(data));
  BufferedSource in(src, 16);  // smaller than the data, so refills happen mid-line
  EXPECT_EQ(*in.readLine(100), "first");
  EXPECT_EQ(*in.readLine(100), "second");
  std::string rest(100000, '\0');
  // The two lines take 13 bytes, so a full 16-byte buffer already holds three of the x's. They
  // must come out before fresh data, or the total falls short of 100000.
  auto n = readFull(in, {reinterpret_cast<uint8_t*>(rest.data()), rest.size()});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 100000u);
  EXPECT_EQ(rest, std::string(100000, 'x'));
}

TEST(BufferedSource, RefusesLongLinesAndMissingLineEnd) {
  std::string data = "0123456789\nabc";
  SpanSource src(bytes(data));
  BufferedSource in(src, 4);
  auto longLine = in.readLine(5);
  ASSERT_FALSE(longLine);
  EXPECT_TRUE(longLine.error().is(ErrLineTooLong));

  // Text that ends without a newline is an error, not a last line.
  SpanSource tail(bytes("abc"));
  BufferedSource in2(tail, 4);
  auto eof = in2.readLine(100);
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().message(), "unexpected end of file");
}

// Counts the reads that reach the source behind the read-ahead.
class CountingSource final : public PositionalSource {
 public:
  explicit CountingSource(std::string_view data) : inner_(bytes(data)) {}
  Result<size_t> readAt(uint64_t offset, std::span<uint8_t> out) const override {
    ++calls;
    return inner_.readAt(offset, out);
  }
  mutable int calls = 0;

 private:
  SpanPositionalSource inner_;
};

TEST(ReadAheadSource, ServesItsHeadAndPassesTheRestOn) {
  const std::string data = "0123456789";
  auto readAt = [](const PositionalSource& src, uint64_t offset, size_t size) {
    std::string out(size, '\0');
    size_t n = *src.readAt(offset, {reinterpret_cast<uint8_t*>(out.data()), size});
    return out.substr(0, n);
  };
  CountingSource part(data);
  auto head = *ReadAheadSource::read(part, 4);
  EXPECT_EQ(readAt(head, 1, 3), "123");
  EXPECT_EQ(part.calls, 1);
  EXPECT_EQ(readAt(head, 2, 5), "23456");  // runs past the head
  EXPECT_EQ(readAt(head, 8, 5), "89");
  // Filling the head took one read, and the two reads that left the head took one each. The read
  // at offset 1 lay inside it and added none.
  EXPECT_EQ(part.calls, 3);

  // A head that reached the end answers everything itself, the end included.
  CountingSource whole(data);
  auto all = *ReadAheadSource::read(whole, 11);
  EXPECT_EQ(readAt(all, 6, 10), "6789");
  EXPECT_EQ(readAt(all, 10, 1), "");
  EXPECT_EQ(whole.calls, 1);
}

}  // namespace
}  // namespace cofrix
