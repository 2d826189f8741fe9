// Every change the service makes to the vault's directories is synced
// before the request that made it is answered, so that after a power loss
// an acknowledged rename, removal or new directory stays as answered.
// strace watches the service's threads, each into a log of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "control/control_attributes.h"
#include "support/child.h"
#include "support/serving_home.h"
#include "support/traced.h"

namespace cofrix {
namespace {

namespace fs = std::filesystem;
using testing::eventuallyPolled;
using testing::readFile;
using testing::writeFile;

using testing::allThreadsTraced;

struct DirectoryChange {
  const char* name;
  std::function<void(const std::string& mnt)> prepare;
  std::function<int(const std::string& mnt)> make;  // 0 or the errno
  std::string call;  // the change's system call, as traced
  // Directories of the vault synced before the answer; the change is made
  // in the first.
  std::vector<std::string> synced;
};

int errnoOf(int rc) { return rc == 0 ? 0 : errno; }

const std::vector<DirectoryChange>& changes() {
  static const std::vector<DirectoryChange> all = {
      {"mkdir", [](const std::string&) {},
       [](const std::string& m) { return errnoOf(::mkdir((m + "/d").c_str(), 0700)); },
       "mkdirat(", {"files/mkdir"}},
      {"rmdir", [](const std::string& m) { fs::create_directory(m + "/d"); },
       [](const std::string& m) { return errnoOf(::rmdir((m + "/d").c_str())); },
       "unlinkat(", {"files/rmdir"}},
      {"unlink", [](const std::string& m) { writeFile(m + "/f", "x"); },
       [](const std::string& m) { return errnoOf(::unlink((m + "/f").c_str())); },
       "unlinkat(", {"files/unlink"}},
      {"rename", [](const std::string& m) { writeFile(m + "/f", "x"); },
       [](const std::string& m) { return errnoOf(::rename((m + "/f").c_str(), (m + "/g").c_str())); },
       "renameat", {"files/rename"}},
      {"moveToAnotherDirectory",
       [](const std::string& m) {
         fs::create_directory(m + "/d");
         writeFile(m + "/f", "x");
       },
       [](const std::string& m) {
         return errnoOf(::rename((m + "/f").c_str(), (m + "/d/f").c_str()));
       },
       "renameat", {"files/moveToAnotherDirectory", "files/moveToAnotherDirectory/d"}},
      // The first kept version makes the directory that keeps them.
      {"keepVersion", [](const std::string& m) { writeFile(m + "/f", "x"); },
       [](const std::string& m) {
         return errnoOf(::setxattr((m + "/f").c_str(), control::kKeepVersionAttribute, "", 0, 0));
       },
       "mkdirat(", {".cofrix"}},
  };
  return all;
}

class DirectorySync : public testing::ServingHome {
 protected:
  void SetUp() override {
    ServingHome::SetUp();
    cheapenPassphrase();
    startService();
  }

  // The directories synced by the thread that made `c`'s change, between
  // the change and its answer to the kernel.
  std::set<std::string> syncedBeforeAnswer(const DirectoryChange& c, const std::string& logs) {
    std::set<std::string> synced;
    bool found = false;
    for (const auto& entry : fs::directory_iterator(logs)) {
      std::ifstream log(entry.path());
      bool after = false;
      for (std::string line; std::getline(log, line);) {
        if (!after && line.starts_with(c.call) &&
            line.find(vault + "/" + c.synced.front() + ">") != std::string::npos) {
          after = found = true;
        } else if (after && line.starts_with("writev(") &&
                   line.find("</dev/fuse>") != std::string::npos) {
          after = false;
        } else if (after && line.starts_with("fsync(")) {
          const size_t open = line.find('<'), close = line.find(">)");
          if (open != std::string::npos && close != std::string::npos)
            synced.insert(line.substr(open + 1, close - open - 1));
        }
      }
    }
    EXPECT_TRUE(found) << "the change was not traced";
    return synced;
  }
};

TEST_F(DirectorySync, EachChangeIsSyncedBeforeItIsAnswered) {
  for (const DirectoryChange& c : changes()) {
    SCOPED_TRACE(c.name);
    const std::string m = mnt + "/" + c.name;
    fs::create_directory(m);
    c.prepare(m);
    const std::string logs = home + "/strace-" + c.name;
    fs::create_directory(logs);
    testing::Child strace({"/usr/bin/strace", "-ff", "-qq", "-y", "-o", logs + "/t", "-p",
                           std::to_string(service->pid()), "-e",
                           "trace=mkdirat,unlinkat,renameat,renameat2,fsync,writev"},
                          home + "/strace.log");
    ASSERT_TRUE(eventuallyPolled([&] { return allThreadsTraced(service->pid()); }))
        << readFile(home + "/strace.log");
    ASSERT_EQ(c.make(m), 0);
    ::kill(strace.pid(), SIGTERM);
    ASSERT_NE(strace.waitExit(), -2) << readFile(home + "/strace.log");

    const std::set<std::string> synced = syncedBeforeAnswer(c, logs);
    for (const std::string& d : c.synced) EXPECT_TRUE(synced.contains(vault + "/" + d)) << d;
  }
}

}  // namespace
}  // namespace cofrix
