/*
 * Checks both directions of the Assuan line protocol: decoding a response up to its OK or ERR
 * line, and sending a command with its text escaped. A scripted source plays the server and a
 * recording sink takes what the client writes, or fails on demand. The wire cases run once with
 * single-byte reads and once with large ones, so a result cannot depend on how the input happens
 * to be split.
 */
#include "prompters/assuan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

#include "prompters/prompters.h"

namespace cofrix::prompt {
namespace {

// Hands out at most `chunk` bytes per read, so lines arrive in pieces.
class ChunkedSource final : public Source {
 public:
  ChunkedSource(std::string data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  Result<size_t> read(std::span<uint8_t> out) override {
    // The smallest of the caller's space, the chunk size and what is left. Once the data is used
    // up this gives 0, which the reader must take as end of input.
    size_t n = std::min({out.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, out.begin());
    pos_ += n;
    return n;
  }
  size_t consumed() const { return pos_; }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

// An empty error marks a case that must succeed; data is compared just for those.
struct ResponseCase {
  std::string name;
  std::string wire;
  std::string data;   // expected on success
  std::string error;  // expected message on failure
  friend void PrintTo(const ResponseCase& c, std::ostream* os) { *os << c.name; }
};

class Responses : public ::testing::TestWithParam<std::tuple<ResponseCase, size_t>> {};

TEST_P(Responses, DecodeAsTheClientReadsThem) {
  const auto& [c, chunk] = GetParam();
  ChunkedSource source(c.wire, chunk);
  AssuanReader reader(source);
  bool refused = false;
  auto r = readAssuanResponse(reader, &refused);
  if (c.error.empty()) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(asText(*r), c.data);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    // The flag separates a server that answered ERR from input that was cut off or malformed, so
    // it must stay false for the latter.
    EXPECT_EQ(refused, c.error.starts_with("ERR "));
  }
}

const std::string kLongest(kAssuanMaxLine - 3, 'x');  // "D " + data + LF fills a line

// In DataLinesJoined "ab" is followed by %63, which is "c", and "d", giving "abcd" with nothing
// between the lines. A plus sign stands for itself and not for a space. OKAY is skipped like an
// unknown line because the keyword has to match as a whole word. LineTooLong is LongestLine with a
// single byte added, which pins the limit from both sides.
INSTANTIATE_TEST_SUITE_P(
    Wire, Responses,
    ::testing::Combine(
        ::testing::Values(
            ResponseCase{"PlainOk", "OK\n", "", ""},
            ResponseCase{"OkWithText", "OK Pleased to meet you\n", "", ""},
            ResponseCase{"DataLinesJoined", "D ab\nD %63d\nOK\n", "abcd", ""},
            ResponseCase{"OtherLinesSkipped", "# comment\nS PROGRESS 3\n\nINQUIRE x\nD x\nOK\n",
                         "x", ""},
            ResponseCase{"OkayIsNotOk", "OKAY\nD y\nOK\n", "y", ""},
            ResponseCase{"CarriageReturnBeforeLineFeed", "D a b\r\nOK\r\n", "a b", ""},
            ResponseCase{"EscapesInEitherCase", "D %25%0a%0D+%2b\nOK\n", "%\n\r++", ""},
            ResponseCase{"EmptyDataLine", "D \nOK\n", "", ""},
            ResponseCase{"LongestLine", "D " + kLongest + "\nOK\n", kLongest, ""},
            ResponseCase{"Refusal", "D partial\nERR 83886179 Operation cancelled\n", "",
                         "ERR 83886179 Operation cancelled"},
            ResponseCase{"NothingAtAll", "", "", "unexpected EOF"},
            ResponseCase{"EndsBeforeOk", "D abc\n", "", "unexpected EOF"},
            ResponseCase{"EndsMidLine", "OK", "", "unexpected EOF"},
            ResponseCase{"BadEscape", "D %zz\nOK\n", "", "invalid percent escape in Assuan data"},
            ResponseCase{"CutEscape", "D ab%4\nOK\n", "", "invalid percent escape in Assuan data"},
            ResponseCase{"LineTooLong", "D " + kLongest + "x\nOK\n", "", "line too long"}),
        ::testing::Values(size_t{1}, size_t{1} << 20)),
    [](const auto& p) {
      // The chunk size is part of the name because test names within a suite must be unique, and
      // every wire case appears twice.
      return std::get<0>(p.param).name + "_" +
             (std::get<1>(p.param) == 1 ? "ByteByByte" : "AtOnce");
    });

// The reader may have taken in more than one response, so bytes left after an OK must be kept for
// the next call. The fourth call finds the input used up.
TEST(AssuanReader, ResponsesFollowOneAnother) {
  ChunkedSource source("OK hello\nD one\nOK\nERR 1 no\n", 3);
  AssuanReader reader(source);
  EXPECT_TRUE(readAssuanResponse(reader));
  EXPECT_EQ(asText(*readAssuanResponse(reader)), "one");
  EXPECT_EQ(readAssuanResponse(reader).error().message(), "ERR 1 no");
  EXPECT_TRUE(readAssuanResponse(reader).error().is(ErrUnexpectedEOF));
}

class RecordingSink final : public Sink {
 public:
  Result<void> write(std::span<const uint8_t> data) override {
    // Checked before appending, so a failed write leaves nothing in written.
    if (failure) return fail(*failure);
    written.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }
  std::string written;
  std::optional<Error> failure;
};

TEST(SendAssuanCommand, WritesTheLineThenReadsTheResponse) {
  ChunkedSource source("D %41\nOK\n", 64);
  AssuanReader reader(source);
  RecordingSink sink;
  auto r = sendAssuanCommand(sink, reader, "GETPIN");
  ASSERT_TRUE(r);
  // The caller passes the command without a line end; sendAssuanCommand adds the LF.
  EXPECT_EQ(sink.written, "GETPIN\n");
  EXPECT_EQ(asText(*r), "A");
}

TEST(SendAssuanCommand, WriteErrorIsReturnedUnchangedWithoutReading) {
  ChunkedSource source("OK\n", 64);
  AssuanReader reader(source);
  RecordingSink sink;
  Error broken = Error::fromErrno(EPIPE, "write");
  sink.failure = broken;
  auto r = sendAssuanCommand(sink, reader, "SETTITLE cofrix");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), broken);
  // Zero bytes consumed shows that neither the failed command nor the reader's constructor touched
  // the source.
  EXPECT_EQ(source.consumed(), 0u);
}

struct EscapeCase {
  std::string in, out;
  friend void PrintTo(const EscapeCase& c, std::ostream* os) {
    *os << ::testing::PrintToString(c.in);
  }
};

class Escapes : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(Escapes, OnlyPercentAndLineEndsChange) {
  EXPECT_EQ(assuanEscape(GetParam().in), GetParam().out);
}

// CR and LF would end the command line early, and a bare percent sign would be decoded as an
// escape on the other side. Everything else, including plus, quotes, backslashes and UTF-8 bytes,
// passes as it is.
INSTANTIATE_TEST_SUITE_P(
    Texts, Escapes,
    ::testing::Values(EscapeCase{"Unlock 100%", "Unlock 100%25"},
                      EscapeCase{"first\nsecond", "first%0Asecond"},
                      EscapeCase{"a\r\nb", "a%0D%0Ab"},
                      EscapeCase{"%0A", "%250A"},  // replacements are not scanned again
                      EscapeCase{"plain + text \"q\" \\ é", "plain + text \"q\" \\ é"},
                      EscapeCase{"", ""}));

}  // namespace
}  // namespace cofrix::prompt
