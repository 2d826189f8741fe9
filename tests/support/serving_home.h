// A temporary HOME with an initialized vault and `cofrix serve` run on it
// as a child: the askpass script logs every prompt to HOME/askpass.log and
// answers with HOME/passphrase (hangs while HOME/hang exists, cancels while
// HOME/cancel does, and first runs HOME/on-prompt with the prompt text when
// that is executable). Teardown stops the service and removes the mount.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/subprocess.h"
#include "service/mount_state.h"
#include "host/mount_table.h"
#include "support/cheap_passphrase.h"
#include "support/child.h"
#include "support/collected.h"
#include "support/e2e_home.h"
#include "support/pty.h"

namespace cofrix::testing {

class ServingHome : public ::testing::Test {
 public:
  static constexpr const char* kPassphrase = "serve passphrase";

 protected:
  void SetUp() override {
    auto h = e2eHome(dir.path());
    home = h.home;
    mnt = h.mnt;
    vault = h.vault;
    askpassLog = home + "/askpass.log";
    writeFile(home + "/passphrase", kPassphrase);
    auto r = initE2eHome(h,
                         "#!/bin/bash\n"
                         "printf '%s\\n' \"$1\" >> '" + askpassLog + "'\n"
                         "[[ -e '" + home + "/hang' ]] && exec sleep infinity\n"
                         "[[ -e '" + home + "/cancel' ]] && exit 1\n"
                         "[[ -x '" + home + "/on-prompt' ]] && '" + home + "/on-prompt' \"$1\"\n"
                         "cat '" + home + "/passphrase'\n",
                         kPassphrase);
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }

  void cheapenPassphrase() { testing::cheapenPassphrase(vault, kPassphrase); }

  void TearDown() override {
    stopService();
    if (auto m = host::mountStatus(mnt); m && m->mounted) (void)host::unmountPath(mnt);
  }

  // The service as a user's runs: root's capability to read what a hidden
  // program runs is gone (set `launcher` before startService()).
  static std::vector<std::string> withoutPtraceCapability() {
    return {"/usr/bin/setpriv", "--bounding-set=-sys_ptrace", "--inh-caps=-sys_ptrace"};
  }

  void startService(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = launcher;
    argv.insert(argv.end(), {COFRIX_BINARY, "serve"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    service = std::make_unique<Child>(argv, home + "/service.log");
    bool healthy = eventuallyPolled([&] {
      auto m = service::inspectMount(mnt);
      return (m && m->healthy) || !service->running();
    });
    ASSERT_TRUE(healthy && service->running()) << readFile(home + "/service.log");
  }

  // SIGTERM, then waits for the service to end; its exit code.
  int stopService() {
    if (!service) return -1;
    kill(service->pid(), SIGTERM);
    int code = service->waitExit();
    service.reset();
    return code;
  }

  // A host path's place in the mount, and its encrypted file in the vault.
  std::string mounted(const std::string& hostPath) const { return mnt + hostPath; }
  std::string stored(const std::string& hostPath) const {
    return vault + "/files" + hostPath + ".age";
  }

  std::vector<std::string> prompts() {
    std::vector<std::string> lines;
    std::istringstream in(readFile(askpassLog));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  using Ran = Collected;
  // Runs `cofrix args...` without a terminal and collects both streams.
  Ran cofrix(std::vector<std::string> args, std::string directory = "") {
    args.insert(args.begin(), COFRIX_BINARY);
    return runCollected(std::move(args), std::move(directory));
  }

  // A stored file decrypted by the age tool with the vault's identity.
  std::string decryptStored(const std::string& ageFile) {
    auto priv = runOnTerminal({"/usr/bin/age", "-d", "-o", home + "/private.json",
                               vault + "/.cofrix/identity.age"},
                              {kPassphrase}, "passphrase");
    EXPECT_EQ(priv.exitCode, 0) << priv.output;
    std::smatch m;
    std::string json = readFile(home + "/private.json");
    if (!std::regex_search(json, m, std::regex("\"identity\":\"([^\"]+)\""))) return "";
    writeFile(home + "/key.txt", m[1].str() + "\n");
    auto dec = run({"/usr/bin/age", "-d", "-i", home + "/key.txt", ageFile}, "", home + "/plain");
    EXPECT_EQ(dec.exitCode, 0);
    return readFile(home + "/plain");
  }

  // open(2) from a child process; its errno (0 on success) is the exit code.
  int openInChild(const std::string& p, int flags, pid_t* pid = nullptr) {
    pid_t child = fork();
    if (child == 0) {
      int fd = open(p.c_str(), flags, 0644);
      _exit(fd < 0 ? errno : 0);
    }
    if (pid) *pid = child;
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  TempDir dir;
  std::string home, mnt, vault, askpassLog;
  std::vector<std::string> launcher;  // runs `cofrix serve`; empty: nothing
  std::unique_ptr<Child> service;
};

}  // namespace cofrix::testing
