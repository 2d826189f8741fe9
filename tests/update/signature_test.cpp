/*
 * Checks verifyReleaseSignature against signatures from two sources: the test's own release key
 * and the openssl command line. The first test alters a valid key, text and signature in turn and
 * expects the exact error. The second shows that a signature made by hand passes unchanged.
 */
#include "update/release_signature.h"

#include <gtest/gtest.h>

#include "support/pty.h"
#include "support/release_key.h"

namespace cofrix::update {
namespace {

TEST(ReleaseSignature, OnlyTheReleaseKeysSignatureOverTheExactBytesPasses) {
  testing::ReleaseKey release, other;
  const std::string sums = std::string(64, 'a') + "  cofrix-linux-x86_64\n";
  const std::string sig = release.sign(sums);
  EXPECT_TRUE(verifyReleaseSignature(release.publicHex(), sums, sig));
  struct Case {
    std::string key, bytes, signature, error;
  } cases[] = {
      {other.publicHex(), sums, sig, "the checksum signature does not match the release key"},
      {release.publicHex(), sums + "\n", sig, "the checksum signature does not match the release key"},
      {release.publicHex(), sums, sig.substr(0, 63), "the checksum signature is not an Ed25519 signature"},
      {release.publicHex(), sums, "", "the checksum signature is not an Ed25519 signature"},
      {release.publicHex().substr(2), sums, sig, "the release key is not 64 hexadecimal digits"},
      {std::string(64, 'z'), sums, sig, "the release key is not 64 hexadecimal digits"},
  };
  // Each row departs from the passing call in one argument. One added newline breaks the match, 63
  // bytes are one short of a signature, dropping two digits leaves a key of 62, and 64 times "z"
  // has the right length but no hexadecimal digits.
  for (const Case& c : cases) {
    auto r = verifyReleaseSignature(c.key, c.bytes, c.signature);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// How a release is signed by hand, with the openssl tool.
TEST(ReleaseSignature, TheOpensslToolSignsWhatThisVerifies) {
  testing::TempDir dir;
  const std::string sums = std::string(64, 'b') + "  cofrix-linux-aarch64\n";
  testing::writeFile(dir / "SHA256SUMS", sums);
  ASSERT_EQ(testing::run({"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-out", dir / "key.pem"}).exitCode, 0);
  // With -rawin the tool signs the file's bytes themselves, not a digest prepared beforehand.
  ASSERT_EQ(testing::run({"/usr/bin/openssl", "pkeyutl", "-sign", "-rawin", "-inkey", dir / "key.pem",
                          "-in", dir / "SHA256SUMS", "-out", dir / "SHA256SUMS.sig"}).exitCode, 0);
  ASSERT_EQ(testing::run({"/usr/bin/openssl", "pkey", "-in", dir / "key.pem", "-pubout", "-outform",
                          "DER", "-out", dir / "public.der"}).exitCode, 0);
  std::string der = testing::readFile(dir / "public.der");
  // Keeps the subtraction below from wrapping around when the output is short.
  ASSERT_GE(der.size(), 32u);
  // The DER form puts a header before the key; the raw Ed25519 key is its last 32 bytes.
  std::string raw = der.substr(der.size() - 32);
  std::string publicHex = hexEncode({reinterpret_cast<const uint8_t*>(raw.data()), raw.size()});
  EXPECT_TRUE(verifyReleaseSignature(publicHex, sums, testing::readFile(dir / "SHA256SUMS.sig")));
}

}  // namespace
}  // namespace cofrix::update
