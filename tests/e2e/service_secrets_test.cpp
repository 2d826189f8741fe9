// The running service keeps its secrets: no core file, whatever limit it
// is given afterwards.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/env.h"
#include "support/https_server.h"
#include "support/serving_home.h"

namespace cofrix {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::writeFile;

// "Max core file size" of /proc/PID/limits: its soft and hard fields.
std::string coreLimits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Max core file size")) {
      std::istringstream fields(line.substr(std::string("Max core file size").size()));
      std::string soft, hard;
      fields >> soft >> hard;
      return soft + " " + hard;
    }
  }
  return "";
}

std::vector<std::string> coreFiles(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("core")) found.push_back(e.path());
  }
  return found;
}

class ServiceSecrets : public testing::ServingHome {};

TEST_F(ServiceSecrets, ACrashAfterAReadLeavesNoCoreFile) {
  ASSERT_EQ(cofrix({"config", "--unlock-for", "10m"}).code, 0);
  startService();
  const pid_t serve = service->pid();
  EXPECT_EQ(coreLimits(serve), "0 0");

  writeFile(mnt + "/secret.txt", "the plaintext\n");
  EXPECT_EQ(readFile(mnt + "/secret.txt"), "the plaintext\n");
  const std::string cwd = fs::read_symlink("/proc/" + std::to_string(serve) + "/cwd");
  const auto before = coreFiles(cwd);

  // Whoever may raise the limit again (root may, the hard limit included)
  // still gets no dump.
  const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  const bool raised = ::prlimit(serve, RLIMIT_CORE, &unlimited, nullptr) == 0;
  ASSERT_EQ(::kill(serve, SIGSEGV), 0);
  EXPECT_EQ(service->waitExit(), -1);
  service.reset();
  const auto after = coreFiles(cwd);
  EXPECT_EQ(after, before) << (raised ? "limit raised" : "limit stayed");
  for (const auto& f : after) {
    if (std::find(before.begin(), before.end(), f) == before.end()) fs::remove(f);
  }
}

// The daily update check runs in a child of its own: the service never maps
// libcurl and what it pulls in, and still learns of the new release.
TEST_F(ServiceSecrets, TheUpdateCheckLeavesNoHttpsLibraryInTheService) {
  testing::TempDir serverDir;
  testing::HttpsServer server(serverDir.path().string());
  ASSERT_FALSE(server.base().empty()) << "the HTTPS server did not start";
  server.serve("latest.txt", "9.0.0\n");
  server.serve("latest/SHA256SUMS", std::string(64, 'a') + "  cofrix-9.0.0-linux-x86_64\n");
  testing::ScopedEnv env;
  env.set("COFRIX_UPDATE_BASE", server.base());
  startService();

  const std::string state = home + "/.config/cofrix/update.json";
  ASSERT_TRUE(testing::eventuallyPolled([&] {
    return fs::exists(state) && readFile(state).find("\"available\": \"9.0.0\"") != std::string::npos;
  })) << readFile(home + "/service.log");
  const std::string maps = readFile("/proc/" + std::to_string(service->pid()) + "/maps");
  ASSERT_FALSE(maps.empty());
  EXPECT_EQ(maps.find("libcurl"), std::string::npos);
}

}  // namespace
}  // namespace cofrix
