/*
 * Tests how recipients wrap a file key into stanzas and how identities get it back, for X25519
 * keys and for scrypt passphrases. Ordinary cases go through encrypt and decrypt. Where encrypt
 * would not produce the wanted file, a test wraps a fixed key itself, alters the stanzas and has
 * buildFile assemble them. The tests separate a stanza that does not match from one that is an
 * error.
 */
#include <gtest/gtest.h>

#include "age/age.h"
#include "age/encoding.h"
#include "fixtures.h"

namespace cofrix::age {
namespace {

using namespace testing;

// Work factors kept low: the cost is 2^N, and these tests are about the format.
constexpr unsigned kTestWorkFactor = 10;

ScryptRecipient passRecipient(std::string_view p, unsigned wf = kTestWorkFactor) {
  return ScryptRecipient(secretFrom(p), wf);
}
// The default limit of 22 is what makes 23 the first refused work factor in the malformed stanza
// cases.
ScryptIdentity passIdentity(std::string_view p, unsigned max = 22) {
  return ScryptIdentity(secretFrom(p), max);
}

TEST(X25519, EveryRecipientCanOpenAMultiRecipientFile) {
  auto a = *X25519Identity::generate(), b = *X25519Identity::generate();
  auto ra = a.recipient(), rb = b.recipient();
  std::string f = *encrypt("shared secret", {&ra, &rb});
  EXPECT_EQ(*decrypt(f, {&a}), "shared secret");
  EXPECT_EQ(*decrypt(f, {&b}), "shared secret");
  auto c = *X25519Identity::generate();
  // The first identity matches no stanza, which must lead on to the next one instead of ending the
  // search.
  EXPECT_EQ(*decrypt(f, {&c, &b}), "shared secret");
}

TEST(WholeDecryptor, FindsThePayloadAfterHeadersOfAnyLength) {
  auto id = *X25519Identity::generate();
  std::vector<X25519Identity> others;
  for (int i = 0; i < 60; ++i) others.push_back(*X25519Identity::generate());
  std::vector<X25519Recipient> recipients;
  for (const auto& o : others) recipients.push_back(o.recipient());
  recipients.push_back(id.recipient());
  // Three full chunks and a last one of 17 bytes, so both chunk sizes are decrypted.
  const std::string plain(3 * 65536 + 17, 'w');
  // A header shorter, then longer, than the read-ahead it is parsed through.
  for (size_t count : {size_t{1}, recipients.size()}) {
    std::vector<const Recipient*> rs;
    // Counts back from the end, where the recipient of id was added, so id can open both files.
    // With all 61 recipients its stanza is also the last one.
    for (size_t i = recipients.size() - count; i < recipients.size(); ++i)
      rs.push_back(&recipients[i]);
    const std::string file = *encrypt(plain, rs);
    if (count > 1) {
      // An X25519 stanza takes 98 bytes, so 61 of them make 5978. The assertion keeps the long
      // case honest if the list is ever shortened.
      ASSERT_GT(file.find("\n---"), 4096u);
    }
    SpanPositionalSource src(bytes(file));
    const Identity* ids[] = {&id};
    auto dec = WholeDecryptor::open(src, file.size(), ids);
    ASSERT_TRUE(dec) << dec.error().message();
    ASSERT_EQ(dec->plaintextSize(), plain.size());
    std::string out(plain.size(), '\0');
    ASSERT_TRUE(dec->decryptInto({reinterpret_cast<uint8_t*>(out.data()), out.size()}));
    EXPECT_EQ(out, plain) << count;
  }
}

TEST(X25519, FreshEphemeralShareEveryTime) {
  auto id = *X25519Identity::generate();
  FileKey key = fixedKey(9);
  auto s1 = *id.recipient().wrap(key), s2 = *id.recipient().wrap(key);
  ASSERT_EQ(s1.size(), 1u);
  EXPECT_EQ(s1[0].args.size(), 2u);
  EXPECT_EQ(s1[0].args[0], "X25519");
  EXPECT_NE(s1[0].args[1], s2[0].args[1]);
  EXPECT_EQ(s1[0].body.size(), 32u);
  // The dereference removes only the error layer; the value left may still be empty, meaning no
  // match, hence the next check.
  auto back = *id.unwrap(s1);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::vector<uint8_t>(back->data(), back->data() + 16),
            std::vector<uint8_t>(key.data(), key.data() + 16));
}

TEST(X25519, ReopeningWithAKnownFileKeyStillChecksTheWholeFile) {
  auto id = *X25519Identity::generate();
  auto r = id.recipient();
  const std::string f = *encrypt("twice", {&r});
  ASSERT_EQ(*decrypt(f, {&id}), "twice");  // the file key is now known

  const X25519Identity copy = id;  // copies share what they know
  // The pattern is 5 characters long, so this is the first character of the MAC. The next offset
  // is the first character of the stanza body, and the last byte of the file belongs to the final
  // chunk's tag.
  const size_t macAt = f.find("\n--- ") + 5;
  const size_t bodyAt = f.find("\n", f.find("-> X25519")) + 1;
  for (size_t at : {macAt, bodyAt, f.size() - 1}) {
    std::string damaged = f;
    // Always a real change, and one that stays within the base64 alphabet, so in the header it
    // gets past the decoder and has to be caught by the MAC. A remembered file key must not skip
    // that check.
    damaged[at] = damaged[at] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(decrypt(damaged, {&copy})) << "byte " << at;
  }
  EXPECT_EQ(*decrypt(f, {&copy}), "twice");
}

TEST(X25519, LowOrderShareIsRefusedNotIgnored) {
  auto id = *X25519Identity::generate();
  // Points of small order give an all-zero shared secret.
  std::vector<std::vector<uint8_t>> lowOrder = {std::vector<uint8_t>(32, 0),
                                                [] { std::vector<uint8_t> p(32, 0); p[0] = 1; return p; }()};
  for (const auto& point : lowOrder) {
    Stanza s{{"X25519", base64Encode(point)}, std::vector<uint8_t>(32, 1)};
    auto r = id.unwrap(std::vector<Stanza>{s});
    // Tests the outer result: a successful return with an empty value, meaning the stanza is for
    // someone else, would fail here.
    EXPECT_FALSE(r);
  }
}

TEST(Scrypt, RoundTripWritesTheChosenWorkFactor) {
  auto r = passRecipient("correct horse", 12);
  std::string f = *encrypt("identity json", {&r});
  EXPECT_NE(f.find("\n-> scrypt "), std::string::npos);
  EXPECT_NE(f.find(" 12\n"), std::string::npos);
  auto id = passIdentity("correct horse");
  EXPECT_EQ(*decrypt(f, {&id}), "identity json");
}

TEST(Scrypt, WrongPassphraseAndLimitsAreErrors) {
  auto r = passRecipient("correct horse", 12);
  std::string f = *encrypt("identity json", {&r});

  auto wrong = passIdentity("battery staple");
  auto e = decrypt(f, {&wrong});
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().is(ErrIncorrectPassphrase));

  // The passphrase is right and the limit is one below the file's 12, so only the limit can be the
  // cause.
  auto strict = passIdentity("correct horse", 11);
  e = decrypt(f, {&strict});
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().message().find("work factor is too large"), std::string::npos);
}

TEST(Scrypt, MalformedStanzasAreRefused) {
  FileKey key = fixedKey(7);
  auto good = (*passRecipient("pw").wrap(key))[0];
  // The change is made before buildFile computes the MAC, so the MAC fits the altered stanza and
  // cannot be the reason for refusal.
  auto with = [&](std::function<void(Stanza&)> change) {
    Stanza s = good;
    change(s);
    return buildFile(key, {s}, "x");
  };
  auto id = passIdentity("pw");
  struct Case { const char* name; std::string file; const char* expect; };
  // "010" has the right value and is refused for its form alone. The 20-digit number does not fit
  // in 64 bits and must be reported as too large instead of wrapping round to a small factor. The
  // short salt has 15 bytes where 16 are needed.
  const Case cases[] = {
      {"leading zero", with([](Stanza& s) { s.args[2] = "010"; }), "malformed work factor"},
      {"zero", with([](Stanza& s) { s.args[2] = "0"; }), "malformed work factor"},
      {"sign", with([](Stanza& s) { s.args[2] = "+10"; }), "malformed work factor"},
      {"huge", with([](Stanza& s) { s.args[2] = "99999999999999999999"; }), "too large"},
      {"above limit", with([](Stanza& s) { s.args[2] = "23"; }), "too large"},
      {"short salt", with([](Stanza& s) { s.args[1] = base64Encode(std::vector<uint8_t>(15, 1)); }),
       "malformed salt"},
      {"missing argument", with([](Stanza& s) { s.args.pop_back(); }), "wrong argument count"},
      {"long body", with([](Stanza& s) { s.body.push_back(0); }), "wrong body length"},
  };
  for (const Case& c : cases) {
    auto r = decrypt(c.file, {&id});
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message().find(c.expect), std::string::npos)
        << c.name << ": " << r.error().message();
  }
}

TEST(Scrypt, MustBeTheOnlyStanza) {
  auto pw = passRecipient("pw");
  auto x = X25519Identity::generate()->recipient();
  EXPECT_FALSE(encrypt("x", {&pw, &x}));
  EXPECT_FALSE(encrypt("x", {&pw, &pw}));

  // Since encrypt refuses such a mix, the file is put together by hand to test the reading side.
  // The scrypt stanza goes last, so looking at the first stanza would not be enough.
  FileKey key = fixedKey(8);
  auto xid = *X25519Identity::generate();
  auto stanzas = *xid.recipient().wrap(key);
  auto extra = *pw.wrap(key);
  stanzas.push_back(extra[0]);
  std::string mixed = buildFile(key, stanzas, "x");
  auto id = passIdentity("pw");
  EXPECT_FALSE(decrypt(mixed, {&id}));
  // This identity could unwrap its own stanza, yet the file must be refused as a whole.
  EXPECT_FALSE(decrypt(mixed, {&xid}));
}

}  // namespace
}  // namespace cofrix::age
