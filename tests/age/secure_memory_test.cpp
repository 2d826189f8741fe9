#include <gtest/gtest.h>

#include "age/secure_memory.h"
#include "age/x25519.h"

namespace cofrix::age {
namespace {

// Once the process has a secure heap, an identity's secret lives there, in
// every copy, however the identity was made.
TEST(SecureMemory, AnIdentityKeepsItsSecretInTheSecureHeap) {
  ASSERT_TRUE(useSecureHeap());
  ASSERT_TRUE(useSecureHeap()) << "a second call changes nothing";
  auto made = X25519Identity::generate();
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->inSecureMemory());
  auto parsed = X25519Identity::parse(std::string(asText(made->toString())));
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->inSecureMemory());
  X25519Identity copy = *parsed;
  EXPECT_TRUE(copy.inSecureMemory());
  EXPECT_EQ(copy.recipient(), made->recipient());

  // Past the heap's size the ordinary heap serves, and both are freed alike.
  void* big = secureAllocate(size_t{1} << 20);
  ASSERT_NE(big, nullptr);
  EXPECT_FALSE(inSecureHeap(big));
  void* small = secureAllocate(64);
  EXPECT_TRUE(inSecureHeap(small));
  secureFree(big, size_t{1} << 20);
  secureFree(small, 64);
}

}  // namespace
}  // namespace cofrix::age
