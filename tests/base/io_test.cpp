#include "base/io.h"

#include <gtest/gtest.h>

#include <string>

namespace cofrix {
namespace {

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

  SpanSource tail(bytes("abc"));
  BufferedSource in2(tail, 4);
  auto eof = in2.readLine(100);
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().message(), "unexpected end of file");
}

}  // namespace
}  // namespace cofrix
