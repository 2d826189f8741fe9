// The running service keeps its secrets: no core file, whatever limit it
// is given afterwards.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "age/encoding.h"
#include "base/unique_fd.h"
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

// Where in a process's memory a dump of it (gcore, a core file) would find
// `secret`: the addresses of its copies outside what dumps leave out.
std::vector<uintptr_t> dumpedCopies(pid_t pid, std::string_view secret) {
  std::vector<uintptr_t> found;
  const std::string proc = "/proc/" + std::to_string(pid);
  UniqueFd mem(::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
  if (!mem) return {0};
  std::istringstream smaps(testing::readFile(proc + "/smaps"));
  struct Range {
    uintptr_t from = 0, to = 0;
    bool readable = false, dumped = true;
  };
  std::vector<Range> ranges;
  for (std::string line; std::getline(smaps, line);) {
    uintptr_t from = 0, to = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) == 3) {
      ranges.push_back({from, to, perms[0] == 'r', true});
    } else if (line.starts_with("VmFlags:") && !ranges.empty()) {
      ranges.back().dumped = line.find(" dd") == std::string::npos;
    }
  }
  std::string chunk;
  for (const Range& r : ranges) {
    if (!r.readable || !r.dumped) continue;
    chunk.resize(r.to - r.from);
    const ssize_t n = ::pread(mem.get(), chunk.data(), chunk.size(), static_cast<off_t>(r.from));
    if (n <= 0) continue;
    const std::string_view seen(chunk.data(), static_cast<size_t>(n));
    for (size_t at = seen.find(secret); at != std::string_view::npos;
         at = seen.find(secret, at + 1))
      found.push_back(r.from + at);
  }
  return found;
}

class ServiceSecrets : public testing::ServingHome {};

// While authorizations are remembered, the identity stays in memory that
// dumps leave out: the library's key object lives only for one use.
TEST_F(ServiceSecrets, NoDumpOfTheServiceHoldsTheIdentityDuringAnUnlockWindow) {
  ASSERT_EQ(cofrix({"config", "--unlock-for", "10m"}).code, 0);
  startService();
  writeFile(mnt + "/secret.txt", "the plaintext\n");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(readFile(mnt + "/secret.txt"), "the plaintext\n");
  ASSERT_EQ(prompts().size(), 1u) << "remembered: the identity is kept";

  auto priv = testing::runOnTerminal(
      {"/usr/bin/age", "-d", "-o", home + "/private.json", vault + "/.cofrix/identity.age"},
      {kPassphrase}, "passphrase");
  ASSERT_EQ(priv.exitCode, 0) << priv.output;
  std::smatch m;
  const std::string json = readFile(home + "/private.json");
  ASSERT_TRUE(std::regex_search(json, m, std::regex("\"identity\":\"([^\"]+)\"")));
  const std::string text = m[1].str();
  auto raw = age::bech32Decode(text);
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->data.size(), 32u);
  const std::string bytes(raw->data.begin(), raw->data.end());
  EXPECT_EQ(dumpedCopies(service->pid(), bytes), std::vector<uintptr_t>{});
  EXPECT_EQ(dumpedCopies(service->pid(), text), std::vector<uintptr_t>{});
}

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
