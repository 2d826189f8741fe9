/*
 * Checks how errors keep their message, cause and errno through wrapping, joining and copying, and
 * how the TRY macros pass them out of a function. The Result-returning helpers serve the last
 * test, which follows the sentinel from a failing call to its caller, once with a prefix added and
 * once unchanged.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace cofrix {
namespace {

const Error ErrSentinel("sentinel failure");

Result<int> failsWith(Error e) { return fail(std::move(e)); }

Result<int> addsContext(Error e) {
  // A failure returns from here at once with the prefix in front, so the addition below runs only
  // on a value.
  int v = TRY_WRAP(failsWith(std::move(e)), "load settings");
  return v + 1;
}

Result<void> propagates(bool ok) {
  // Only the error travels on: a failed Result<int> leaves as a failed Result<void>.
  auto v = TRY(ok ? Result<int>(41) : failsWith(ErrSentinel));
  if (v != 41) return fail("wrong value");
  return {};
}

TEST(Error, WrapReadsPrefixColonCause) {
  Error e = Error::wrap("decrypt files/a", Error::wrap("read age header", Error("not an age file")));
  EXPECT_EQ(e.message(), "decrypt files/a: read age header: not an age file");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "read age header: not an age file");
}

TEST(Error, IdentityNotTextDecidesIs) {
  Error lookalike("sentinel failure");
  Error chained = Error::wrap("outer", Error::wrap("inner", ErrSentinel));
  EXPECT_TRUE(chained.is(ErrSentinel));
  EXPECT_FALSE(lookalike.is(ErrSentinel));
  EXPECT_FALSE(Error::wrap("outer", lookalike).is(ErrSentinel));
  Error copy = ErrSentinel;
  EXPECT_TRUE(copy.is(ErrSentinel));
}

TEST(Error, JoinPrintsOneLineEachAndKeepsEachInspectable) {
  Error joined = Error::join({Error("first"), Error::wrap("second", ErrSentinel),
                              Error::fromErrno(ENOENT, "open x")});
  EXPECT_EQ(joined.message(),
            "first\nsecond: sentinel failure\nopen x: no such file or directory");
  EXPECT_TRUE(joined.is(ErrSentinel));
  EXPECT_TRUE(Error::wrap("context", joined).is(ErrSentinel));
  // ENOENT belongs to the third joined error, so the search has to get through the wrap and past
  // two members that carry no errno.
  EXPECT_EQ(Error::wrap("context", joined).errnum(), ENOENT);
}

TEST(Error, ErrnumFoundAnywhereInChain) {
  EXPECT_EQ(Error("plain").errnum(), 0);
  Error e = Error::wrap("a", Error::wrap("b", Error::fromErrno(EBUSY)));
  EXPECT_EQ(e.errnum(), EBUSY);
  EXPECT_EQ(Error::fromErrno(EBUSY).message(), "resource busy");
}

TEST(Error, TryPropagatesAndUnwraps) {
  auto r = addsContext(ErrSentinel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "load settings: sentinel failure");
  EXPECT_TRUE(r.error().is(ErrSentinel));
  EXPECT_TRUE(propagates(true));
  auto bad = propagates(false);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(ErrSentinel));
}

}  // namespace
}  // namespace cofrix
