/*
 * Feeds whole listings to parseChecksums and compares the complete map or the exact error text.
 */
#include "update/checksums.h"

#include <gtest/gtest.h>

namespace cofrix::update {
namespace {

const std::string kDigest(64, 'a');

TEST(Checksums, AcceptedListings) {
  std::string upper(64, 'A');
  // The two lines carry the tolerated variations: upper-case digits come back in lower case, a tab
  // separates as well as spaces, the name loses its leading "*" and "./", and CR LF ends a line
  // like LF.
  auto map = parseChecksums(upper + "  *./Cofrix-macos-universal.pkg\r\n" + std::string(64, '0') +
                            "\tcofrix-linux-x86_64\n");
  ASSERT_TRUE(map) << map.error().message();
  EXPECT_EQ(*map, (ChecksumMap{{"Cofrix-macos-universal.pkg", kDigest},
                               {"cofrix-linux-x86_64", std::string(64, '0')}}));
}

TEST(Checksums, RefusedListings) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"", "checksum file is empty"},
      {kDigest + " a\n\n", "invalid checksum line \"\""},
      {kDigest + " a b\n", "invalid checksum line \"" + kDigest + " a b\""},
      {kDigest + "\n", "invalid checksum line \"" + kDigest + "\""},
      {std::string(63, 'a') + " a\n", "invalid SHA-256 checksum \"" + std::string(63, 'a') + "\""},
      {std::string(64, 'g') + " a\n", "invalid SHA-256 checksum \"" + std::string(64, 'g') + "\""},
      {kDigest + " dir/file.pkg\n", "invalid checksum asset \"dir/file.pkg\""},
      {kDigest + " *./\n", "invalid checksum asset \"*./\""},
      {kDigest + " .\n", "invalid checksum asset \".\""},
      {kDigest + " a\n" + kDigest + " ./a\n", "duplicate checksum for a"},
      {kDigest + " " + std::string(70000, 'x'), "checksum line is longer than 64 KiB"},
  };
  // The "./a" row counts as a duplicate because names are compared after the prefix is dropped.
  for (const Case& c : cases) {
    auto got = parseChecksums(c.text);
    // Cut to 80 characters since the longest row is 64 + 1 + 70000 = 70065 bytes.
    ASSERT_FALSE(got) << c.text.substr(0, 80);
    EXPECT_EQ(got.error().message(), c.error);
  }
}

}  // namespace
}  // namespace cofrix::update
