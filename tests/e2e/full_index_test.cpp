// A vault holding more stored files than its index has room for, copied in
// by hand, still starts: it serves what the index holds, and the service
// log, status and doctor say how full the index is and what was left out.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/pty.h"
#include "support/serving_home.h"
#include "vault/metadata.h"

namespace cofrix {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::writeFile;

class FullIndexEndToEnd : public testing::ServingHome {
 protected:
  // Empty stored files under long paths until the index could hold only
  // part of them; their vault paths, in key order.
  std::vector<std::string> copyInPastTheCap() {
    std::string deep = vault + "/files";
    for (char c = 'a'; c < 'a' + 14; ++c) deep += "/" + std::string(250, c);
    fs::create_directories(deep);
    std::vector<std::string> copied;
    for (size_t bound = 0; bound < vault::kMaxMetadataFile + (vault::kMaxMetadataFile >> 6);) {
      char name[16];
      std::snprintf(name, sizeof name, "/f-%05zu", copied.size());
      copied.push_back(deep + name + ".age");
      writeFile(copied.back(), "");
      bound += vault::fileEntryBound(copied.back().substr(vault.size() + 1));
    }
    return copied;
  }
};

TEST_F(FullIndexEndToEnd, AVaultFilledPastTheIndexStartsAndSaysWhatIsLeftOut) {
  cheapenPassphrase();
  startService();
  writeFile(mnt + "/kept", "kept contents\n");
  stopService();
  const std::vector<std::string> copied = copyInPastTheCap();

  startService();
  EXPECT_EQ(readFile(mnt + "/kept"), "kept contents\n");
  auto index = vault::readMetadata(vault);
  ASSERT_TRUE(index) << index.error().message();
  const size_t leftOut = copied.size() + 1 - index->files.size();
  ASSERT_GT(leftOut, 0u);
  const std::string count = std::to_string(leftOut) + " stored files left out of the index";
  const std::string first = copied[copied.size() - leftOut];
  const std::string log = readFile(home + "/service.log");
  EXPECT_NE(log.find(count), std::string::npos) << log.substr(0, 2000);
  EXPECT_NE(log.find("left out: " + first + "\n"), std::string::npos);

  const std::string use = "16.0 MiB of 16 MiB used (99%); nearly full";
  Ran status = cofrix({"status"});
  ASSERT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.out.find("\nIndex:       " + use), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("\nLeft out:    " + count), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("\nLeft out:    " + first + "\n"), std::string::npos);

  Ran doctor = cofrix({"doctor"});
  ASSERT_EQ(doctor.code, 0) << doctor.err;
  EXPECT_NE(doctor.out.find("\nIndex:         " + use), std::string::npos) << doctor.out;
  EXPECT_NE(doctor.out.find("\nLeft out:      " + count), std::string::npos) << doctor.out;
}

}  // namespace
}  // namespace cofrix
