// A program that keeps a protected file open for reading never makes a
// writer of that file hang: the writer gets the moment a name change gets,
// then "resource busy", and the reader keeps what it opened.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/child.h"
#include "support/serving_home.h"

namespace cofrix {
namespace {

namespace fs = std::filesystem;
using testing::eventuallyPolled;
using testing::readFile;
using testing::writeFile;

class WritersBehindReaders : public testing::ServingHome {
 protected:
  // `echo new > FILE` by the shell; its exit code, -2 while it still hangs.
  int shellWrite(const std::string& file, const std::string& errors) {
    testing::Child writer({"/bin/sh", "-c", "echo new >'" + file + "'"}, errors);
    return writer.waitExit();
  }
};

TEST_F(WritersBehindReaders, AShellRedirectionIsRefusedUnaskedAndTheReaderKeepsItsContents) {
  cheapenPassphrase();
  const std::string notes = home + "/notes.txt";
  writeFile(notes, "old\n");
  startService();
  auto encrypted = cofrix({"encrypt", notes});
  ASSERT_EQ(encrypted.code, 0) << encrypted.err;

  // The reader opens the file through its link and reads it only once the
  // fifo says so; the test's own end of the fifo keeps either side from
  // waiting for the other to open it.
  const std::string fifo = home + "/go", opened = home + "/opened", seen = home + "/seen";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int go = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(go, 0);
  testing::Child reader({"/bin/sh", "-c",
                         "exec 3<'" + notes + "' && : >'" + opened + "' && read x <'" + fifo +
                             "' && cat <&3 >'" + seen + "'"},
                        home + "/reader.err");
  ASSERT_TRUE(eventuallyPolled([&] { return fs::exists(opened) || !reader.running(); }));
  ASSERT_TRUE(reader.running()) << readFile(home + "/reader.err");
  const size_t asked = prompts().size();

  const std::string errors = home + "/writer.err";
  EXPECT_EQ(shellWrite(notes, errors), 2) << "the writer hung or got through";
  EXPECT_NE(readFile(errors).find("Device or resource busy"), std::string::npos)
      << readFile(errors);
  EXPECT_EQ(prompts().size(), asked) << "asked for a write that could not be done";

  ASSERT_EQ(::write(go, "go\n", 3), 3);
  ::close(go);
  EXPECT_EQ(reader.waitExit(), 0) << readFile(home + "/reader.err");
  EXPECT_EQ(readFile(seen), "old\n");
  EXPECT_EQ(readFile(notes), "old\n");

  // With the reader gone, the writer goes ahead after its prompt.
  const size_t beforeWrite = prompts().size();
  EXPECT_EQ(shellWrite(notes, errors), 0) << readFile(errors);
  EXPECT_GT(prompts().size(), beforeWrite);
  EXPECT_EQ(readFile(notes), "new\n");
}

}  // namespace
}  // namespace cofrix
