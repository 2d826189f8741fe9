/*
 * Checks the text codecs in both directions: valid text must decode and encode back to itself, and
 * any second spelling of the same value must be refused. The base64 tests call the codec directly,
 * while the key tests go through the identity and recipient parsers, so prefix, case, checksum and
 * length are checked together. Fixed keys anchor the results to known values, and generated ones
 * show that the round trip does not depend on them.
 */
#include "age/encoding.h"

#include <gtest/gtest.h>

#include "age/x25519.h"

namespace cofrix::age {
namespace {

// The worked example published with the format.
constexpr char kIdentity[] =
    "AGE-SECRET-KEY-1GFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPQ4EGAEX";
constexpr char kRecipient[] = "age1zvkyg2lqzraa2lnjvqej32nkuu0ues2s82hzrye869xeexvn73equnujwj";

TEST(Base64, RoundTripsEveryTailLength) {
  std::vector<uint8_t> data;
  // The push comes last, so pass n tests exactly n bytes, from empty up to 69. That covers each
  // remainder modulo 3 many times over.
  for (int n = 0; n < 70; ++n) {
    auto text = base64Encode(data);
    EXPECT_EQ(text.size(), base64EncodedLength(data.size()));
    EXPECT_EQ(text.find('='), std::string::npos);
    auto back = base64Decode(text);
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, data);
    data.push_back(static_cast<uint8_t>(n * 37 + 11));
  }
}

TEST(Base64, RejectsNonCanonicalText) {
  struct Case { const char* text; const char* why; };
  // Two characters carry 12 bits for one byte, so the low 4 must be zero: "AB" ends in 0001 and is
  // refused, while "AA" passes. Three characters leave 2 spare bits, and a single one cannot fill
  // a byte.
  const Case cases[] = {
      {"AA==", "padding"},
      {"AB", "stray low bits in the last character"},
      {"AAB", "stray low bits with two bytes"},
      {"A", "impossible length"},
      {"AA AA", "whitespace"},
      {"AA\nA", "line break"},
      {"AA-_", "url-safe alphabet"},
  };
  for (const Case& c : cases) EXPECT_FALSE(base64Decode(c.text)) << c.why;
  EXPECT_TRUE(base64Decode("AA"));
  EXPECT_TRUE(base64Decode("AAA"));
  EXPECT_TRUE(base64Decode(""));
}

TEST(Bech32, PublishedIdentityGivesPublishedRecipient) {
  auto id = X25519Identity::parse(kIdentity);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->recipient().toString(), kRecipient);
  EXPECT_EQ(asText(id->toString()), kIdentity);
  auto r = X25519Recipient::parse(kRecipient);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, id->recipient());
}

TEST(Bech32, GeneratedIdentitiesRoundTrip) {
  auto id = X25519Identity::generate();
  ASSERT_TRUE(id);
  auto again = X25519Identity::parse(asText(id->toString()));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->recipient(), id->recipient());
  EXPECT_TRUE(asText(id->toString()).starts_with("AGE-SECRET-KEY-1"));
  EXPECT_TRUE(id->recipient().toString().starts_with("age1"));
}

std::string flipCase(std::string s, size_t at) {
  // Changes nothing if the character is a digit, so callers must pick the position of a letter.
  s[at] = static_cast<char>(std::isupper(s[at]) ? std::tolower(s[at]) : std::toupper(s[at]));
  return s;
}

std::string replaceAt(std::string s, size_t at, char c) {
  // Falls back to 'q' when c is already there, so the checksum cases really do alter the key.
  s[at] = s[at] == c ? 'q' : c;
  return s;
}

TEST(Bech32, RejectsMalformedKeys) {
  std::string id = kIdentity, rcp = kRecipient;
  // Both go through the encoder instead of being edited by hand, so the length is what is wrong
  // with them and not the checksum.
  auto shortKey = bech32Encode("age", std::vector<uint8_t>(31, 7));
  auto longKey = bech32Encode("age", std::vector<uint8_t>(33, 7));
  struct Case { std::string text; bool identity; const char* why; };
  const Case cases[] = {
      {flipCase(id, 20), true, "mixed case identity"},
      {flipCase(rcp, 10), false, "mixed case recipient"},
      {[&] { std::string s = id; for (char& c : s) c = static_cast<char>(std::tolower(c)); return s; }(),
       true, "identity in lower case"},
      {[&] { std::string s = rcp; for (char& c : s) c = static_cast<char>(std::toupper(c)); return s; }(),
       false, "recipient in upper case"},
      {replaceAt(id, 30, 'Z'), true, "identity checksum"},
      {replaceAt(rcp, 30, 'z'), false, "recipient checksum"},
      {rcp, true, "recipient given as identity"},
      {id, false, "identity given as recipient"},
      {std::string(asText(shortKey)), false, "31-byte key"},
      {std::string(asText(longKey)), false, "33-byte key"},
      {"age1", false, "no data"},
      {rcp + " ", false, "trailing space"},
      {"ag e1zvkyg2lqzraa2lnjvqej32nkuu0ues2s82hzrye869xeexvn73equnujwj", false, "space"},
      {"age1zvkyg2lqzraa2lnjvqej32nkuu0ues2s82hzrye869xeexvn73equnujwb", false, "bad char b"},
  };
  for (const Case& c : cases) {
    bool ok = c.identity ? bool(X25519Identity::parse(c.text)) : bool(X25519Recipient::parse(c.text));
    EXPECT_FALSE(ok) << c.why;
  }
}

TEST(Bech32, ErrorsNeverQuoteTheSecret) {
  // Position 30 falls in the second "GFPYYSJZ" group; the other groups stay intact in the bad key,
  // so a message that quoted its input would still contain the fragment searched for below.
  auto r = X25519Identity::parse(replaceAt(kIdentity, 30, 'Z'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().find("GFPYYSJZ"), std::string::npos);
}

}  // namespace
}  // namespace cofrix::age
