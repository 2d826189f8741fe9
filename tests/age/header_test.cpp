/*
 * Runs the header parser and MAC check by way of complete decryptions. The fixture encrypts one
 * small file to a fresh identity and splits it into header and payload; tests edit the header
 * text, join the payload on again and open the result. Failures are matched against a fragment of
 * the error message or an error code, so each test also pins down which check refused the file.
 */
#include "age/header.h"

#include <gtest/gtest.h>

#include <functional>

#include "age/age.h"
#include "age/encoding.h"
#include "fixtures.h"

namespace cofrix::age {
namespace {

using namespace testing;

class HeaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    id_ = std::make_unique<X25519Identity>(*X25519Identity::generate());
    auto r = id_->recipient();
    file_ = *encrypt("hello, world", {&r});
    // The match starts at the newline before the MAC line, so adding 1 gives the start of that
    // line. The next search finds its end, and headerEnd_ becomes the offset of the first payload
    // byte. The header comes first in the file, so binary payload bytes cannot be matched by
    // mistake.
    headerEnd_ = file_.find("\n--- ") + 1;
    headerEnd_ = file_.find('\n', headerEnd_) + 1;
  }
  std::string header() const { return file_.substr(0, headerEnd_); }
  std::string payload() const { return file_.substr(headerEnd_); }
  Result<std::string> open(std::string_view f, const HeaderLimits& limits = {}) const {
    return decrypt(f, {id_.get()}, limits);
  }

  std::unique_ptr<X25519Identity> id_;
  std::string file_;
  size_t headerEnd_ = 0;
};

// Returns the text unchanged when nothing matches. The callers notice, because the untouched file
// would then open and fail their ASSERT_FALSE.
std::string replaceFirst(std::string s, std::string_view from, std::string_view to) {
  size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// The stanza line and body of the X25519 stanza in a header.
std::pair<std::string, std::string> stanzaOf(const std::string& h) {
  // Reads a single body line, which is enough here: a 32-byte body encodes to 43 characters, below
  // the 64 of a full line. Both parts come back without their newline.
  size_t a = h.find("-> ");
  size_t b = h.find('\n', a);
  size_t c = h.find('\n', b + 1);
  return {h.substr(a, b - a), h.substr(b + 1, c - b - 1)};
}

TEST_F(HeaderTest, ValidFileOpens) {
  auto r = open(file_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "hello, world");
}

TEST_F(HeaderTest, MalformedHeadersAreRefused) {
  const std::string h = header(), p = payload();
  auto [argLine, body] = stanzaOf(h);
  // Runs to the end of the header and keeps the newline. Cutting two characters therefore removes
  // the newline and the last MAC character, leaving 42 of 43.
  const std::string mac = h.substr(h.find("--- "));
  const std::string v1 = "age-encryption.org/v1\n";
  std::string share = argLine.substr(argLine.rfind(' ') + 1);

  struct Case { std::string name, file, expect; };
  // Edits are sized to get past the earlier checks. Adding 30 characters to a 43-character body
  // breaks the 64-character line limit, but adding "AAAA" gives 47 valid characters, or 35 bytes,
  // and reaches the body length check. A share cut to 40 characters is still valid base64, for 30
  // bytes. A final 'B' sets a spare low bit in a 43-character value. After a full 64-character
  // line the parser still expects a body line, so the MAC line is reported as a bad one.
  const std::vector<Case> cases = {
      {"not age", "hello\n" + p, "not an age file"},
      {"armored", "-----BEGIN AGE ENCRYPTED FILE-----\n" + p, "armored age files are not supported"},
      {"other version", replaceFirst(h, "/v1", "/v2") + p, "unsupported age format version"},
      {"CRLF version line", replaceFirst(h, "v1\n", "v1\r\n") + p, "unsupported age format version"},
      {"no stanzas", v1 + mac + p, "header has no recipient stanzas"},
      {"double space", replaceFirst(h, "-> X25519 ", "-> X25519  ") + p, "empty stanza argument"},
      {"trailing space", replaceFirst(h, share, share + " ") + p, "empty stanza argument"},
      {"no arguments", replaceFirst(h, argLine, "-> ") + p, "empty stanza argument"},
      {"arrow without space", replaceFirst(h, argLine, "->") + p, "unexpected header line"},
      {"tab in argument", replaceFirst(h, "X25519", "X255\t19") + p, "invalid character"},
      {"body line too long", replaceFirst(h, body, body + std::string(30, 'A')) + p,
       "invalid stanza body line"},
      {"padded body", replaceFirst(h, body, body + "=") + p, "invalid stanza body line"},
      {"non-canonical body", replaceFirst(h, body, body.substr(0, 42) + "B") + p,
       "invalid stanza body encoding"},
      {"full body line without final line",
       v1 + "-> grease\n" + std::string(64, 'A') + "\n" + mac + p, "invalid stanza body line"},
      {"MAC without space", replaceFirst(h, "--- ", "---") + p, "invalid header MAC line"},
      {"MAC too short", replaceFirst(h, mac, mac.substr(0, mac.size() - 2) + "\n") + p,
       "invalid header MAC line"},
      {"MAC non-canonical", replaceFirst(h, mac, mac.substr(0, mac.size() - 2) + "B\n") + p,
       "invalid header MAC encoding"},
      {"unknown line", replaceFirst(h, "---", "+++ what\n---") + p, "unexpected header line"},
      {"truncated", h.substr(0, h.size() / 2), "unexpected end of file"},
      {"empty file", "", "unexpected end of file"},
      {"three X25519 arguments", replaceFirst(h, argLine, argLine + " extra") + p,
       "wrong argument count"},
      {"short share", replaceFirst(h, share, share.substr(0, 40)) + p, "malformed ephemeral share"},
      {"body too long", replaceFirst(h, body, body + "AAAA") + p, "wrong body length"},
      {"all-zero share", replaceFirst(h, share, std::string(43, 'A')) + p,
       "invalid X25519 recipient stanza"},
      {"scrypt beside X25519",
       replaceFirst(h, "-> X25519", "-> scrypt AAAAAAAAAAAAAAAAAAAAAA 10\n" + body + "\n-> X25519") + p,
       "an scrypt recipient must be the only one"},
      {"MAC mismatch", replaceFirst(h, mac, "--- " + std::string(43, 'A') + "\n") + p,
       "header MAC does not match"},
  };
  for (const Case& c : cases) {
    auto r = open(c.file);
    ASSERT_FALSE(r) << c.name;
    // Editing a header also invalidates its MAC, so failure alone would prove little; the message
    // shows that the intended check caught it first.
    EXPECT_NE(r.error().message().find(c.expect), std::string::npos)
        << c.name << ": " << r.error().message();
  }
}

TEST_F(HeaderTest, HostileHeadersAreBounded) {
  HeaderLimits small{.maxBytes = 4096, .maxStanzas = 8};
  // The argument line alone is 1 MiB against a limit of 4096 bytes, so the size limit has to stop
  // the parser before the line ends.
  std::string huge = "age-encryption.org/v1\n-> " + std::string(1 << 20, 'x') + "\n";
  auto r = open(huge, small);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("header too large"), std::string::npos);

  std::string many = "age-encryption.org/v1\n";
  // Nine stanzas of 11 bytes plus the version line come to 121 bytes, far below maxBytes, so the
  // count limit of 8 is what refuses them. The second newline is the empty body line each stanza
  // needs.
  for (int i = 0; i < 9; ++i) many += "-> grease\n\n";
  r = open(many, small);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("too many recipient stanzas"), std::string::npos);
}

TEST_F(HeaderTest, UnknownStanzasAreSkippedAndCoveredByTheMac) {
  FileKey key = fixedKey(3);
  auto stanzas = *id_->recipient().wrap(key);
  // Placed first, so the search for a usable stanza has to pass over it to reach the X25519 one.
  stanzas.insert(stanzas.begin(), Stanza{{"example.com/grease", "a"}, std::vector<uint8_t>(48, 9)});
  std::string f = buildFile(key, stanzas, "payload text");
  // 48 bytes fill one body line exactly, so an empty final line must follow.
  std::string line = base64Encode(std::vector<uint8_t>(48, 9));
  ASSERT_EQ(line.size(), 64u);
  EXPECT_NE(f.find("\n" + line + "\n\n-> X25519"), std::string::npos);
  auto r = open(f);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "payload text");

  // The X25519 stanza is untouched and still yields the file key, so the failure shows that the
  // MAC also covers stanzas no identity reads.
  std::string tampered = replaceFirst(f, "example.com/grease a", "example.com/grease b");
  r = open(tampered);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("header MAC does not match"), std::string::npos);
}

TEST_F(HeaderTest, ForeignIdentityMatchesNothing) {
  auto other = *X25519Identity::generate();
  auto r = decrypt(file_, {&other});
  ASSERT_FALSE(r);
  // Compared by error code, since a file for somebody else must be distinguishable from a damaged
  // one.
  EXPECT_TRUE(r.error().is(ErrNoIdentityMatch));
}

}  // namespace
}  // namespace cofrix::age
