/*
 * Covers the three version functions: normalising a text, checking dotted identifiers and ordering
 * two versions. The accepted and refused texts are tables, and the ordering is checked over every
 * pair of a sorted list.
 */
#include "update/version.h"

#include <gtest/gtest.h>

namespace cofrix::update {
namespace {

// Surrounding white space, a leading "v" and build metadata are dropped, while the pre-release
// part stays. "01" is allowed as a build identifier but refused in a pre-release.
TEST(Version, NormalisedForms) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"1.2.3", "1.2.3"},          {"v1.2.3", "1.2.3"},
      {" v0.3.0\n", "0.3.0"},      {"1.2.3+build.7", "1.2.3"},
      {"1.2.3-rc.1+x", "1.2.3-rc.1"}, {"1.2.3+build.01", "1.2.3"},
      {"0.0.0-0.a-b", "0.0.0-0.a-b"},
  };
  for (const Case& c : cases) {
    auto got = normalizeVersion(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.out) << c.in;
  }
}

TEST(Version, TextsThatAreNotSemanticVersions) {
  // The long number is 2 to the power 64, one more than an unsigned 64-bit integer holds.
  for (const char* text : {"1.2", "1.2.3.4", "01.2.3", "1.2.3-rc.01", "1.2.3-", "1.2.3-rc..1",
                           "1.2.3+", "1.2.3-r\u00e9", "1..3", "a.b.c", "1.2.-3",
                           "18446744073709551616.0.0", ""}) {
    auto got = normalizeVersion(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message(), "\"" + std::string(text) + "\" is not a semantic version");
  }
}

TEST(Version, IdentifierRules) {
  EXPECT_EQ(validateVersionIdentifiers("", true).error().message(), "empty version identifier");
  EXPECT_EQ(validateVersionIdentifiers("a..b", false).error().message(), "empty version identifier");
  EXPECT_EQ(validateVersionIdentifiers("a_b", false).error().message(), "invalid version identifier");
  EXPECT_EQ(validateVersionIdentifiers("01", true).error().message(),
            "numeric version identifier has a leading zero");
  // The flag decides about leading zeros: "01" passes without it. "0a1" passes even with it,
  // because it is not purely numeric.
  EXPECT_TRUE(validateVersionIdentifiers("01", false));
  EXPECT_TRUE(validateVersionIdentifiers("0a1", true));
}

TEST(Version, PrecedenceFollowsTheStandardChain) {
  const char* chain[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                         "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1",
                         "1.1.0", "2.0.0"};
  // All 11 x 11 pairs, so both directions and equal versions are covered too.
  for (size_t i = 0; i < std::size(chain); ++i) {
    for (size_t j = 0; j < std::size(chain); ++j) {
      auto newer = isNewer(chain[i], chain[j]);
      ASSERT_TRUE(newer);
      EXPECT_EQ(*newer, i > j) << chain[i] << " vs " << chain[j];
    }
  }
  // Compared as numbers, 10 is above 9; compared as text, it would sort below.
  EXPECT_TRUE(*isNewer("0.10.0", "0.9.9"));
  EXPECT_FALSE(*isNewer("v1.0.0+a", "1.0.0+b"));
  // Tests the result itself, not its value: "1.0" is an error, not an answer of "not newer".
  EXPECT_FALSE(isNewer("1.0", "1.0.0"));
}

}  // namespace
}  // namespace cofrix::update
