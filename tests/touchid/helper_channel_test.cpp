#include "touchid/helper_channel.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace cofrix::touchid {
namespace {

// Only a socket its parent made will do: not a pipe, not a socket pair the
// helper (or whoever execs it in its own place) made itself.
TEST(HelperChannel, OnlyASocketPairTheParentMadeWillDo) {
  auto channel = HelperChannel::create();
  ASSERT_TRUE(channel);
  const pid_t self = ::getpid();
  EXPECT_TRUE(checkHelperChannel(channel->helper.get(), self));
  EXPECT_FALSE(checkHelperChannel(channel->helper.get(), ::getppid()));

  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
  auto refused = checkHelperChannel(readEnd.get(), self);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the Touch ID helper runs only for the cofrix service");
  EXPECT_FALSE(checkHelperChannel(-1, self));

  // What the helper writes is read back whole, and only up to the limit.
  ASSERT_EQ(::write(channel->helper.get(), "answer", 6), 6);
  channel->helper.reset();
  auto answer = readHelperAnswer(channel->service.get(), 6);
  ASSERT_TRUE(answer);
  EXPECT_EQ(asText(*answer), "answer");
  auto again = HelperChannel::create();
  ASSERT_TRUE(again);
  ASSERT_EQ(::write(again->helper.get(), "answer", 6), 6);
  again->helper.reset();
  EXPECT_FALSE(readHelperAnswer(again->service.get(), 5));
}

}  // namespace
}  // namespace cofrix::touchid
