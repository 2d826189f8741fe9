// cofrix touchid on a platform without Touch ID: the real binary says so
// and keeps the settings and the vault as they were.
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/subprocess.h"
#include "support/pty.h"
#include "support/supervised_home.h"
#include "touchid/helper_channel.h"

namespace cofrix {
namespace {

using testing::readFile;
using testing::Ran;

class TouchIDEndToEnd : public testing::SupervisedHome {};

TEST_F(TouchIDEndToEnd, EveryCommandAnswersThatThereIsNoTouchID) {
  const std::string before = readFile(settings);
  Ran enable = cofrix({"touchid", "enable"});
  EXPECT_EQ(enable.code, 1);
  EXPECT_EQ(enable.err, "cofrix: Touch ID is unavailable: this platform has no Touch ID\n");
  EXPECT_EQ(readFile(settings), before);
  EXPECT_EQ(cofrix({"touchid", "status"}).out, "Touch ID: disabled\n");
  Ran verify = cofrix({"touchid", "verify"});
  EXPECT_EQ(verify.err, "cofrix: Touch ID is disabled\n");
  Ran disable = cofrix({"touchid", "disable"});
  EXPECT_EQ(disable.code, 0) << disable.err;
  EXPECT_EQ(disable.out, "Touch ID disabled\nRestart cofrix to apply the change:\n  cofrix reload\n");
  EXPECT_EQ(cofrix({"touchid", "--help"}).code, 0);
}

TEST_F(TouchIDEndToEnd, TheHelperRefusesAnyoneButTheService) {
  // Without the service's channel: refused before anything else.
  Ran helper = cofrix({"__touchid-helper", "--vault", vault, "--reason", "read"});
  EXPECT_EQ(helper.code, 1);
  EXPECT_EQ(helper.out, "");
  EXPECT_EQ(helper.err, "cofrix: the Touch ID helper runs only for the cofrix service\n");

  // With a channel its parent made, the parent must still be this program.
  auto channel = touchid::HelperChannel::create();
  ASSERT_TRUE(channel);
  SubprocessOptions options;
  options.argv = {COFRIX_BINARY, "__touchid-helper", "--vault", vault, "--reason", "read"};
  options.channel = channel->helper.get();
  auto child = Subprocess::start(Context::background(), std::move(options));
  ASSERT_TRUE(child);
  channel->helper.reset();
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 1);
  EXPECT_EQ(status->error, "cofrix: reject untrusted Touch ID helper parent: Touch ID error: process " +
                               std::to_string(getpid()) + " does not run this cofrix executable\n");
  auto answer = touchid::readHelperAnswer(channel->service.get(), 1024);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->empty());
}

}  // namespace
}  // namespace cofrix
