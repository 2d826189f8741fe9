// No import loses a file, whenever the importer or the service dies: each
// run below is cut short by SIGKILL at a random moment, then the file's
// bytes must still be whole in one of the places an import keeps them, and
// a new `cofrix encrypt` must finish the protection.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>

#include "base/subprocess.h"
#include "support/serving_home.h"

namespace cofrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventuallyPolled;
using testing::readFile;
using testing::writeFile;

class CrashSafety : public testing::ServingHome {
 protected:
  void SetUp() override {
    ServingHome::SetUp();
    cheapenPassphrase();
    docs = home + "/docs";
    fs::create_directory(docs);
    startService();
  }

  std::string contentsOfSize(size_t size) {
    std::string s(size, '\0');
    for (char& c : s) c = static_cast<char>(random());
    return s;
  }

  // Starts `cofrix encrypt file`; waits for its end until `deadline`, and
  // kills it if it is still running then. True when it was killed.
  bool encryptKilledAfter(const std::string& file, std::chrono::microseconds deadline) {
    SubprocessOptions options;
    options.argv = {COFRIX_BINARY, "encrypt", file};
    auto child = Subprocess::start(Context::background(), std::move(options));
    EXPECT_TRUE(child);
    if (!child) return false;
    const auto until = std::chrono::steady_clock::now() + deadline;
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
      if (::waitpid(child->pid(), &status, WNOHANG) == child->pid()) return false;
      std::this_thread::yield();
    }
    ::kill(child->pid(), SIGKILL);
    (void)child->wait();
    return true;
  }

  // Where the original bytes survive: the plaintext at its path, the
  // displaced plaintext in a staging directory, or the vault behind the link.
  void expectRecoverable(const std::string& file, const std::string& bytes) {
    SCOPED_TRACE(file);
    const auto st = fs::symlink_status(file);
    ASSERT_TRUE(fs::exists(st)) << "the host path is missing";
    if (fs::is_regular_file(st)) {
      EXPECT_EQ(readFile(file), bytes) << "a partial plaintext";
      return;
    }
    ASSERT_TRUE(fs::is_symlink(st));
    EXPECT_EQ(fs::read_symlink(file), mnt + file);
    for (const auto& e : fs::directory_iterator(docs)) {
      if (e.path().filename().string().rfind(".cofrix-link-", 0) != 0) continue;
      const std::string staged = e.path() / "link";
      if (fs::is_regular_file(fs::symlink_status(staged)) && readFile(staged) == bytes) return;
    }
    EXPECT_EQ(readFile(file), bytes) << "neither the vault nor a staging directory has the bytes";
  }

  void expectProtectedAfterRerun(const std::string& file, const std::string& bytes) {
    auto again = cofrix({"encrypt", file});
    EXPECT_EQ(again.code, 0) << file << ": " << again.err;
    const bool done = again.out.find(" is already protected\n") != std::string::npos;
    ++rerunOutcomes[done ? "already protected" : again.out.substr(0, again.out.find(' '))];
    EXPECT_TRUE(fs::is_symlink(file)) << file;
    EXPECT_EQ(readFile(file), bytes) << file;
    // What a swap cut short left beside the file is gone with the re-run;
    // only an empty staging directory (no link made yet) may stay.
    for (const auto& e : fs::directory_iterator(docs)) {
      if (e.path().filename().string().rfind(".cofrix-link-", 0) == 0) {
        EXPECT_TRUE(fs::is_empty(e.path())) << e.path();
      }
    }
  }

  void TearDown() override {
    for (const auto& [first, n] : rerunOutcomes) std::cout << "rerun \"" << first << "\": " << n << "\n";
    ServingHome::TearDown();
  }

  std::string docs;
  std::map<std::string, int> rerunOutcomes;  // what the re-run said
  const size_t sizes[7] = {0, 1, 100, 4096, 65543, 1 << 20, (3 << 20) + 5};
};

TEST_F(CrashSafety, KillingTheImporterNeverLosesTheFile) {
  std::mt19937 rng(std::random_device{}());
  // How long one import takes here, to spread the kills over it.
  writeFile(docs + "/calibrate", contentsOfSize(sizes[6]));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(cofrix({"encrypt", docs + "/calibrate"}).code, 0);
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);

  int killed = 0;
  for (int i = 0; i < 56; ++i) {
    const std::string file = docs + "/f" + std::to_string(i);
    const std::string bytes = contentsOfSize(sizes[i % std::size(sizes)]);
    writeFile(file, bytes);
    const auto deadline = std::chrono::microseconds(rng() % (span.count() + 1));
    if (encryptKilledAfter(file, deadline)) ++killed;
    expectRecoverable(file, bytes);
    expectProtectedAfterRerun(file, bytes);
    if (HasFailure()) break;
  }
  std::cout << "importer killed in " << killed << " of 56 imports\n";
  EXPECT_GT(killed, 10);
}

TEST_F(CrashSafety, KillingTheServiceNeverLosesTheFile) {
  std::mt19937 rng(std::random_device{}());
  // Each import waits at its authorization until the test lets it go; the
  // service then dies at a random moment of the rest.
  const std::string hold = home + "/hold";
  writeFile(home + "/on-prompt", "#!/bin/sh\nwhile [ -e '" + hold + "' ]; do sleep 0.005; done\n");
  fs::permissions(home + "/on-prompt", fs::perms::owner_all);
  auto heldImport = [&](const std::string& file) {
    writeFile(hold, "");
    SubprocessOptions options;
    options.argv = {COFRIX_BINARY, "encrypt", file};
    auto importer = Subprocess::start(Context::background(), std::move(options));
    EXPECT_TRUE(importer);
    const size_t asked = prompts().size();
    EXPECT_TRUE(eventuallyPolled([&] { return prompts().size() > asked; }));
    fs::remove(hold);
    return importer;
  };
  writeFile(docs + "/calibrate", contentsOfSize(sizes[6]));
  auto calibration = heldImport(docs + "/calibrate");
  const auto released = std::chrono::steady_clock::now();
  ASSERT_EQ(calibration->wait()->code, 0);
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - released);

  int cut = 0;
  for (int i = 0; i < 14; ++i) {
    const std::string file = docs + "/s" + std::to_string(i);
    const std::string bytes = contentsOfSize(sizes[i % std::size(sizes)]);
    writeFile(file, bytes);
    auto importer = heldImport(file);
    ASSERT_TRUE(importer);
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::microseconds(rng() % (span.count() + 1));
    while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ::kill(service->pid(), SIGKILL);
    EXPECT_EQ(service->waitExit(), -1);
    service.reset();
    auto ended = importer->wait();
    if (!ended || ended->code != 0) ++cut;
    // With the mount gone, only the plaintext can be looked at now.
    ASSERT_TRUE(fs::exists(fs::symlink_status(file)));
    if (!fs::is_symlink(file)) {
      EXPECT_EQ(readFile(file), bytes);
    }
    startService();
    expectRecoverable(file, bytes);
    expectProtectedAfterRerun(file, bytes);
    if (HasFailure()) break;
  }
  std::cout << "service killed under " << cut << " of 14 imports\n";
  EXPECT_GT(cut, 0);
}

}  // namespace
}  // namespace cofrix
