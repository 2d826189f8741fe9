// The plaintext size of a stored file, read from its length alone: what a
// restart relies on when the index missed the last write.
#include <gtest/gtest.h>

#include "age/age.h"
#include "fixtures.h"

namespace cofrix::age {
namespace {

using namespace testing;

// Takes no identity, as nothing is decrypted; the cases below can therefore use filler bytes for
// nonce and tag.
Result<uint64_t> sizeOf(std::string_view file) {
  SpanPositionalSource src(bytes(file));
  return plaintextSizeOf(src, file.size());
}

TEST(PlaintextSizeOf, MatchesTheEncryptedLengthAtEveryChunkBoundary) {
  auto id = X25519Identity::generate();
  ASSERT_TRUE(id);
  auto recipient = id->recipient();
  // Each chunk adds its own tag, so the result is right only if the chunk count is: kChunkSize has
  // one tag to subtract, kChunkSize + 1 has two.
  for (size_t n : {size_t{0}, size_t{1}, kChunkSize - 1, kChunkSize, kChunkSize + 1,
                   2 * kChunkSize, size_t{200000}, size_t{300000}}) {
    auto file = encrypt(std::string(n, 'x'), {&recipient});
    ASSERT_TRUE(file);
    auto size = sizeOf(*file);
    ASSERT_TRUE(size) << n << ": " << size.error().message();
    EXPECT_EQ(*size, n);
  }
}

TEST(PlaintextSizeOf, RejectsWhatNoWellFormedFileIs) {
  auto id = X25519Identity::generate();
  ASSERT_TRUE(id);
  auto recipient = id->recipient();
  // Exactly one full chunk, so that appending a bare tag below looks like a second chunk with no
  // plaintext, which is not allowed after a full one.
  std::string file = *encrypt(std::string(kChunkSize, 'x'), {&recipient});
  // Ends just after the newline of the MAC line, so the nonce would come next.
  const std::string header = file.substr(0, file.find("\n", file.find("---")) + 1);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"no header", "not an age file\n"},
      {"header only", header},
      {"nonce without chunks", header + std::string(kPayloadNonceSize, 'n')},
      {"cut inside the tag", file.substr(0, header.size() + kPayloadNonceSize + 10)},
      {"empty final chunk", file + std::string(crypto::kTagSize, 't')},
  };
  for (const Case& c : cases) EXPECT_FALSE(sizeOf(c.bytes)) << c.name;
}

}  // namespace
}  // namespace cofrix::age
