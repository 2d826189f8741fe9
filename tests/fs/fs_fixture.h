// A real kernel FUSE mount of a test vault, served on a thread of the test
// program and always unmounted when the fixture goes, test failed or not.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "access/volume.h"
#include "age/age.h"
#include "base/io.h"
#include "base/json.h"
#include "fs/server.h"
#include "prompt/prompter.h"
#include "support/identity_vault.h"
#include "support/pty.h"
#include "support/wait.h"
#include "vault/layout.h"
#include "vault/metadata.h"

namespace cofrix::fs::testing {

using namespace std::chrono_literals;

// Generous: only a broken implementation waits this long.
constexpr auto kDeadline = 20s;
// A test that still has its mount after this is stuck in the mount.
constexpr auto kWatchdog = 60s;
constexpr int64_t kMaxFileSize = 1 << 20;

using cofrix::testing::eventually;

using cofrix::testing::FakeIdentitySource;
using cofrix::testing::newIdentity;
using cofrix::testing::writeIdentityVault;

// One served mount: volume, server and the thread running it.
class Mount {
 public:
  Mount(const std::string& vault, const std::string& mountPoint,
        std::shared_ptr<FakeIdentitySource> prompter, int64_t maxFileSize = kMaxFileSize) {
    auto volume = access::Volume::load(vault, prompter, maxFileSize, Duration::zero());
    if (!volume) {
      ADD_FAILURE() << volume.error().message();
      return;
    }
    volume_ = std::move(*volume);
    // Every open asks: what is remembered between opens is the access
    // layer's, tested there.
    volume_->setApprovalRules(Duration::zero(), access::ApprovalScope::kProgram);
    auto server = Server::mount(*volume_, mountPoint, {});
    if (!server) {
      ADD_FAILURE() << server.error().message();
      return;
    }
    server_ = std::move(*server);
    thread_ = std::thread([this] {
      auto result = server_->run();
      std::lock_guard lock(mu_);
      result_ = std::move(result);
      ended_.notify_all();
    });
    // A call blocked in the mount cannot be cancelled from the test; cutting
    // the connection ends it with an error instead of hanging the program.
    watchdog_ = std::thread([this] {
      std::unique_lock lock(mu_);
      if (ended_.wait_for(lock, kWatchdog, [&] { return stopping_; })) return;
      lock.unlock();
      ADD_FAILURE() << "the test was still using its mount after the watchdog's deadline";
      (void)server_->unmount();
    });
  }
  ~Mount() { stop(); }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;

  bool ok() const { return server_ != nullptr; }
  access::Volume& volume() { return *volume_; }
  Server& server() { return *server_; }

  // The result of run() once it has returned within the deadline.
  std::optional<Result<void>> waitForEnd() {
    std::unique_lock lock(mu_);
    ended_.wait_for(lock, kDeadline, [&] { return result_.has_value(); });
    return result_;
  }

  // Unmounts, waits for run() and tears down; safe to call more than once.
  void stop() {
    if (watchdog_.joinable()) {
      {
        std::lock_guard lock(mu_);
        stopping_ = true;
        ended_.notify_all();
      }
      watchdog_.join();
    }
    if (server_) {
      if (thread_.joinable()) {
        auto unmounted = server_->unmount();
        EXPECT_TRUE(unmounted) << unmounted.error().message();
        thread_.join();
      }
      server_.reset();
    }
    volume_.reset();
  }

 private:
  std::unique_ptr<access::Volume> volume_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::thread watchdog_;
  std::mutex mu_;
  std::condition_variable ended_;
  std::optional<Result<void>> result_;
  bool stopping_ = false;
};

class MountedVaultTest : public ::testing::Test {
 protected:
  MountedVaultTest()
      : identity_(newIdentity()),
        prompter_(std::make_shared<FakeIdentitySource>(identity_)) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(writeIdentityVault(vaultDir(), identity_));
    ASSERT_EQ(::mkdir(mountPoint().c_str(), 0700), 0);
    remount();
  }
  void TearDown() override { mount_.reset(); }

  void remount() {
    mount_.reset();
    mount_ = std::make_unique<Mount>(vaultDir(), mountPoint(), prompter_, maxFileSize_);
    ASSERT_TRUE(mount_->ok());
  }

  std::string vaultDir() const { return dir_ / "vault"; }
  std::string mountPoint() const { return dir_ / "mnt"; }
  std::string at(const std::string& name) const { return mountPoint() + "/" + name; }
  std::string stored(const std::string& relative) const {
    return vault::filesDir(vaultDir()) + "/" + relative;
  }
  access::Volume& volume() { return mount_->volume(); }
  vault::Storage& storage() { return mount_->volume().storage(); }
  FakeIdentitySource& prompter() { return *prompter_; }

  // Name changes refuse while any handle is open, and the kernel sends a
  // handle's release only after close() has returned.
  bool waitForHandlesReleased() {
    return eventually([&] {
      auto& names = storage().namespaceLock();
      if (!names.try_lock()) return false;
      names.unlock();
      return true;
    });
  }

  // Encrypts `plaintext` straight into the vault as files/<relative>.age.
  void storeDirectly(const std::string& relative, const std::string& plaintext) {
    std::string out;
    struct StringSink final : Sink {
      std::string& s;
      explicit StringSink(std::string& target) : s(target) {}
      Result<void> write(std::span<const uint8_t> data) override {
        s.append(reinterpret_cast<const char*>(data.data()), data.size());
        return {};
      }
    } sink(out);
    auto recipient = identity_.recipient();
    const age::Recipient* recipients[] = {&recipient};
    auto encryptor = age::Encryptor::begin(sink, recipients);
    ASSERT_TRUE(encryptor);
    ASSERT_TRUE(encryptor->write(
        {reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size()}));
    ASSERT_TRUE(encryptor->close());
    cofrix::testing::writeFile(stored(relative + ".age"), out);
  }

  // The plaintext of files/<relative>.age, decrypted with the vault identity.
  std::optional<std::string> decryptStored(const std::string& relative) {
    const std::string path = stored(relative + ".age");
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    FdSource source(fd);
    const age::Identity* identities[] = {&identity_};
    auto decryptor = age::Decryptor::open(source, identities);
    std::optional<std::string> out;
    if (decryptor) {
      std::string text;
      uint8_t buf[4096];
      for (;;) {
        auto n = (*decryptor)->read(buf);
        if (!n) break;
        if (*n == 0) {
          out = text;
          break;
        }
        text.append(reinterpret_cast<const char*>(buf), *n);
      }
    }
    ::close(fd);
    return out;
  }

  // The index as saved on disk.
  std::optional<vault::FileMeta> savedMeta(const std::string& virtualPath) {
    auto metadata = vault::readMetadata(vaultDir());
    if (!metadata) return std::nullopt;
    auto it = metadata->files.find(vault::metadataKey(virtualPath));
    if (it == metadata->files.end()) return std::nullopt;
    return it->second;
  }

  cofrix::testing::TempDir dir_;
  age::X25519Identity identity_;
  std::shared_ptr<FakeIdentitySource> prompter_;
  std::unique_ptr<Mount> mount_;
  int64_t maxFileSize_ = kMaxFileSize;  // for the next remount()
};

// Syscall helpers: the errno of a failing call, 0 on success.
inline int errnoOf(int rc) { return rc < 0 ? errno : 0; }

inline int writeAt(const std::string& path, const std::string& data, int flags = O_WRONLY,
                   mode_t mode = 0600) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  int err = 0;
  if (!data.empty() && ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    err = errno;
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

inline std::optional<std::string> readAt(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  if (n < 0) return std::nullopt;
  return out;
}

// Runs a blocking call on its own thread. If it is still blocked when the
// owner goes, the mount is stopped first so that the call can return.
class Background {
 public:
  Background(Mount& mount, std::function<int()> call) : mount_(mount) {
    thread_ = std::thread([this, call = std::move(call)] {
      int r = call();
      std::lock_guard lock(mu_);
      result_ = r;
      done_.notify_all();
    });
  }
  ~Background() {
    if (!finished()) mount_.stop();
    thread_.join();
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  std::thread::native_handle_type native() { return thread_.native_handle(); }
  bool finished() {
    std::lock_guard lock(mu_);
    return result_.has_value();
  }
  std::optional<int> wait() {
    std::unique_lock lock(mu_);
    done_.wait_for(lock, kDeadline, [&] { return result_.has_value(); });
    return result_;
  }

 private:
  Mount& mount_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable done_;
  std::optional<int> result_;
};

// A forked process that makes a few async-signal-safe calls (the parent has
// other threads) and exits with what `body` returns. Killed and reaped when
// it goes.
class ChildProcess {
 public:
  template <typename Fn>
  explicit ChildProcess(Fn body) {
    ::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) ::_exit(body());
    if (pid_ < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
  }
  ~ChildProcess() {
    kill();
    (void)reaped();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void kill() {
    if (pid_ > 0 && !status_) ::kill(pid_, SIGKILL);
  }
  // True once the process has ended and is reaped; one stuck in the kernel
  // (an answer it never gets) never is.
  bool reaped(std::chrono::milliseconds deadline = kDeadline) {
    if (pid_ <= 0) return false;
    return status_ || eventually(
                          [&] {
                            int status = 0;
                            if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
                            status_ = status;
                            return true;
                          },
                          deadline);
  }
  // The exit code of a process that ended by itself.
  std::optional<int> exitCode() {
    if (!reaped() || !WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A call for Background: opens `path` read-only and closes it; 0 or the errno.
inline std::function<int()> openAndClose(std::string path) {
  return [path = std::move(path)] {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
  };
}

}  // namespace cofrix::fs::testing
