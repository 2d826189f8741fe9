#include "age/scrypt_memory.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "age/crypto.h"

namespace cofrix::age {
namespace {

// Before any test allocates through libcrypto, as a program's main does.
const bool installed = installScryptMemory();

// The VmFlags line of the mapping that contains the address, or "" when none does.
std::string vmFlagsAt(const void* address) {
  const auto at = reinterpret_cast<uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    uintptr_t from = 0, to = 0;
    char dash = 0;
    std::istringstream range(line);
    if (range >> std::hex >> from >> dash >> to && dash == '-' && line.find(':') > line.find(' ')) {
      inside = from <= at && at < to;
    } else if (inside && line.starts_with("VmFlags:")) {
      return line;
    }
  }
  return "";
}

TEST(ScryptMemory, LargeAreasAreHugePageMappingsKeptOutOfCoreDumpsAndUnmappedOnFree) {
  const size_t size = kLargeAreaBytes + 12345;
  void* area = allocateLargeArea(size);
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(area) % (2 << 20), 0u);
  EXPECT_TRUE(isLargeArea(area));
  std::memset(area, 0xa5, size);  // every byte asked for is writable
  const std::string flags = vmFlagsAt(area);
  EXPECT_NE(flags.find(" hg"), std::string::npos) << flags;
  EXPECT_NE(flags.find(" dd"), std::string::npos) << flags;

  EXPECT_TRUE(freeLargeArea(area));
  EXPECT_FALSE(isLargeArea(area));
  EXPECT_EQ(vmFlagsAt(area), "");
  EXPECT_FALSE(freeLargeArea(area));  // twice is refused, not a double unmap
  int local = 0;
  EXPECT_FALSE(freeLargeArea(&local));
}

TEST(ScryptMemory, LibcryptoTakesLargeAreasOnlyForLargeAllocations) {
  ASSERT_TRUE(installed);
  void* small = CRYPTO_malloc(4096, __FILE__, __LINE__);
  void* large = CRYPTO_malloc(kLargeAreaBytes, __FILE__, __LINE__);
  ASSERT_NE(small, nullptr);
  ASSERT_NE(large, nullptr);
  EXPECT_FALSE(isLargeArea(small));
  EXPECT_TRUE(isLargeArea(large));

  // Growing moves the contents into a new area and releases the old one.
  std::memset(large, 0x5c, kLargeAreaBytes);
  void* grown = CRYPTO_realloc(large, 2 * kLargeAreaBytes, __FILE__, __LINE__);
  ASSERT_NE(grown, nullptr);
  EXPECT_TRUE(isLargeArea(grown));
  if (grown != large) {
    EXPECT_FALSE(isLargeArea(large));
  }
  const auto* bytes = static_cast<const uint8_t*>(grown);
  EXPECT_EQ(bytes[0], 0x5c);
  EXPECT_EQ(bytes[kLargeAreaBytes - 1], 0x5c);
  CRYPTO_free(grown, __FILE__, __LINE__);
  EXPECT_FALSE(isLargeArea(grown));
  CRYPTO_free(small, __FILE__, __LINE__);
}

TEST(ScryptMemory, DerivationsThroughLargeAreasMatchThePublishedVector) {
  ASSERT_TRUE(installed);
  // RFC 7914: N = 16384, r = 8, p = 1 needs a 16 MiB area; the first 32
  // bytes of its 64-byte output are the 32-byte derivation.
  const std::string passphrase = "pleaseletmein", salt = "SodiumChloride";
  auto key = crypto::scrypt({reinterpret_cast<const uint8_t*>(passphrase.data()), passphrase.size()},
                            {reinterpret_cast<const uint8_t*>(salt.data()), salt.size()}, 14);
  ASSERT_TRUE(key);
  const uint8_t expected[32] = {0x70, 0x23, 0xbd, 0xcb, 0x3a, 0xfd, 0x73, 0x48, 0x46, 0x1c, 0x06,
                                0xcd, 0x81, 0xfd, 0x38, 0xeb, 0xfd, 0xa8, 0xfb, 0xba, 0x90, 0x4f,
                                0x8e, 0x3e, 0xa9, 0xb5, 0x43, 0xf6, 0x54, 0x5d, 0xa1, 0xf2};
  EXPECT_EQ(std::memcmp(key->data(), expected, sizeof expected), 0);
}

}  // namespace
}  // namespace cofrix::age
