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

#include "age/age.h"
#include "base/fileio.h"
#include "base/io.h"
#include "base/subprocess.h"
#include "cli/mount_state.h"
#include "host/mount_table.h"
#include "support/child.h"
#include "support/e2e_home.h"
#include "support/pty.h"
#include "vault/layout.h"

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

  // Rewraps the vault's identity under the same passphrase at a low scrypt
  // work factor: tests that authorize many times need not pay 256 MiB each.
  void cheapenPassphrase() {
    const std::string file = cofrix::vault::identityPath(vault);
    const std::string sealed = readFile(file);
    SpanSource in({reinterpret_cast<const uint8_t*>(sealed.data()), sealed.size()});
    age::ScryptIdentity identity(secretFrom(kPassphrase), age::kMaxScryptWorkFactor);
    const age::Identity* identities[] = {&identity};
    auto reader = age::Decryptor::open(in, identities);
    ASSERT_TRUE(reader) << reader.error().message();
    SecretBytes plain(1 << 16);
    size_t got = 0;
    for (;;) {
      auto n = (*reader)->read(std::span(plain).subspan(got));
      ASSERT_TRUE(n);
      if (*n == 0) break;
      got += *n;
    }
    plain.resize(got);
    age::ScryptRecipient cheap(secretFrom(kPassphrase), 10);
    const age::Recipient* recipients[] = {&cheap};
    ByteBuffer out;
    VectorSink sink(out);
    auto writer = age::Encryptor::begin(sink, recipients);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write(plain));
    ASSERT_TRUE(writer->close());
    ASSERT_TRUE(writeFileAtomic(file, std::span<const uint8_t>(out.data(), out.size()), 0600));
  }

  void TearDown() override {
    stopService();
    if (auto m = host::mountStatus(mnt); m && m->mounted) (void)host::unmountPath(mnt);
  }

  void startService(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {COFRIX_BINARY, "serve"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    service = std::make_unique<Child>(argv, home + "/service.log");
    bool healthy = eventuallyPolled([&] {
      auto m = cli::inspectMount(mnt);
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

  std::vector<std::string> prompts() {
    std::vector<std::string> lines;
    std::istringstream in(readFile(askpassLog));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  struct Ran {
    int code = -1;
    std::string out, err;
  };
  // Runs `cofrix args...` without a terminal and collects both streams.
  Ran cofrix(std::vector<std::string> args, std::string directory = "") {
    SubprocessOptions options;
    options.directory = std::move(directory);
    options.argv = {COFRIX_BINARY};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    auto child = Subprocess::start(Context::background(), std::move(options));
    if (!child) return {};
    auto status = child->wait();
    if (!status) return {};
    return {status->code, status->output, status->error};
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
  std::unique_ptr<Child> service;
};

}  // namespace cofrix::testing
