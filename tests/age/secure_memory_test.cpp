#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "age/crypto.h"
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

// A long-lived identity's memo of unwrapped file keys fills up as files are
// opened: it stops short of the room kept for keys, so identities made
// afterwards (the next unlocks, edit sessions) still keep their secrets in
// the secure heap.
TEST(SecureMemory, AFullMemoOfFileKeysLeavesRoomForTheNextIdentities) {
  ASSERT_TRUE(useSecureHeap());
  auto held = X25519Identity::generate();
  ASSERT_TRUE(held);
  for (int i = 0; i < 2500; ++i) {
    FileKey key;
    ASSERT_TRUE(crypto::randomBytes(key.span()));
    auto stanzas = held->recipient().wrap(key);
    ASSERT_TRUE(stanzas);
    auto unwrapped = held->unwrap(*stanzas);
    ASSERT_TRUE(unwrapped && *unwrapped);
  }
  std::vector<X25519Identity> next;
  for (int i = 0; i < 8; ++i) {
    auto made = X25519Identity::generate();
    ASSERT_TRUE(made);
    EXPECT_TRUE(made->inSecureMemory()) << i;
    next.push_back(*made);
  }
}

// A thread's first random bytes seed its generator from the secure heap:
// keys kept for long (a service's memo of unwrapped file keys fills up)
// must leave room for that, or every store on a new thread fails.
TEST(SecureMemory, KeysNeverCrowdOutTheRandomGeneratorOfANewThread) {
  ASSERT_TRUE(useSecureHeap());
  std::vector<void*> kept;
  for (int i = 0; i < 1 << 16; ++i) {
    void* p = secureAllocate(128);
    ASSERT_NE(p, nullptr);
    kept.push_back(p);
    if (!inSecureHeap(p)) break;  // full for keys: the ordinary heap serves
  }
  ASSERT_FALSE(inSecureHeap(kept.back())) << "the secure heap never filled";
  Result<void> drawn = fail("not run");
  std::thread([&] {
    std::array<uint8_t, 32> bytes{};
    drawn = crypto::randomBytes(bytes);
  }).join();
  for (void* p : kept) secureFree(p, 128);
  EXPECT_TRUE(drawn) << drawn.error().message();
}

// Threads taking the last room at once must not eat into the part kept
// for OpenSSL's random generators between them.
TEST(SecureMemory, ThreadsRacingForTheLastRoomNeverTakeTheReserve) {
  ASSERT_TRUE(useSecureHeap());
  constexpr size_t kKey = 1024;
  std::vector<void*> kept;
  do {
    kept.push_back(secureAllocate(kKey));
  } while (inSecureHeap(kept.back()));
  // The most keys may use; then room for one more.
  const size_t full = CRYPTO_secure_used();
  for (int last = 0; last < 2; ++last) {
    secureFree(kept.back(), kKey);
    kept.pop_back();
  }
  std::atomic<size_t> most = 0;
  {
    std::vector<std::jthread> racers;
    for (int t = 0; t < 4; ++t) {
      racers.emplace_back([&] {
        for (int i = 0; i < 100000; ++i) {
          void* p = secureAllocate(kKey);
          if (inSecureHeap(p)) {
            size_t seen = most;
            const size_t used = CRYPTO_secure_used();
            while (used > seen && !most.compare_exchange_weak(seen, used)) {
            }
          }
          secureFree(p, kKey);
        }
      });
    }
  }
  for (void* p : kept) secureFree(p, kKey);
  EXPECT_LE(most, full);
}

}  // namespace
}  // namespace cofrix::age
