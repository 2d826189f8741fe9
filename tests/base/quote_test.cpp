#include "base/quote.h"

#include <gtest/gtest.h>

namespace cofrix {
namespace {

TEST(Quote, EscapesLikePrintfQ) {
  const std::pair<std::string_view, const char*> cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\0", 1), R"("\x00")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      // Printable non-ASCII passes through, including combining marks.
      {"caf\u00e9 \u65e5\u672c e\u0301 \u00b5s \U0001F600 \uFFFD", "\"caf\u00e9 \u65e5\u672c e\u0301 \u00b5s \U0001F600 \uFFFD\""},
      // Bytes that are not valid UTF-8, one escape per byte.
      {"\xff", R"("\xff")"},
      {"a\xe6\x97z", R"("a\xe6\x97z")"},      // truncated sequence
      {"\xc0\x80", R"("\xc0\x80")"},          // overlong NUL
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
      // Valid but not printable code points.
      {"\u0085", R"("\u0085")"},
      {"\u00a0", R"("\u00a0")"},
      {"\u00ad", R"("\u00ad")"},
      {"\u200b", R"("\u200b")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\u3000", R"("\u3000")"},
      {"\ufeff", R"("\ufeff")"},
      {"\ue000", R"("\ue000")"},
      {"\U000E0041", R"("\U000e0041")"},
      {"\U0010FFFF", R"("\U0010ffff")"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(quote(text), want) << want;
}

}  // namespace
}  // namespace cofrix
