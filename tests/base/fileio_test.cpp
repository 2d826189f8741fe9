#include "base/fileio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <iostream>
#include <sstream>

#include "support/pty.h"

namespace cofrix {
namespace {

// Standard error, where the log goes, while it lives.
class CapturedStderr {
 public:
  CapturedStderr() : old_(std::cerr.rdbuf(text_.rdbuf())) {}
  ~CapturedStderr() { std::cerr.rdbuf(old_); }
  std::string text() const { return text_.str(); }

 private:
  std::ostringstream text_;
  std::streambuf* old_;
};

// A directory reached through a path-only descriptor takes a rename but
// refuses the sync that follows it: the file is in place, so the
// replacement is done and the failed sync is logged.
TEST(TemporaryFile, ADirectorySyncFailingAfterTheRenameLeavesItDoneAndLogged) {
  testing::TempDir dir;
  UniqueFd pathOnly(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(pathOnly);
  ASSERT_NE(::fsync(pathOnly.get()), 0) << "the directory's sync must fail for this test";
  auto tmp = TemporaryFile::createAt(pathOnly.get(), dir.path().string(), ".t-", 0640);
  ASSERT_TRUE(tmp) << tmp.error().message();
  ASSERT_EQ(::write(tmp->fd(), "new", 3), 3);

  CapturedStderr log;
  auto replaced = tmp->replaceAt("target");
  EXPECT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(testing::readFile(dir / "target"), "new");
  EXPECT_NE(log.text().find("sync " + dir.path().string()), std::string::npos) << log.text();
}

}  // namespace
}  // namespace cofrix
