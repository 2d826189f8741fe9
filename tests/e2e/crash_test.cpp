// No import loses a file, whenever the importer or the service dies: each
// run below is cut short by SIGKILL at a random moment, then the file's
// bytes must still be whole in one of the places an import keeps them, and
// a new `cofrix encrypt` must finish the protection.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>

#include "base/subprocess.h"
#include "support/cheap_passphrase.h"
#include "support/child.h"
#include "support/serving_home.h"
#include "support/traced.h"
#include "support/test_seed.h"
#include "vault/storage.h"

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
    for (char& c : s) c = static_cast<char>(rng());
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
  std::mt19937 rng{testing::testSeed()};
  const size_t sizes[7] = {0, 1, 100, 4096, 65543, 1 << 20, (3 << 20) + 5};
};

TEST_F(CrashSafety, KillingTheImporterNeverLosesTheFile) {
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

using testing::allThreadsTraced;

// The service dies the moment after it moved a file on disk, before
// anything else of the rename: the file keeps its mode and time under its
// new name. strace holds the move's return until the test kills the service.
TEST_F(CrashSafety, AServiceKilledRightAfterItMovedAFileKeepsItsModeAndTime) {
  const std::string from = mnt + "/script.sh";
  const std::string to = mnt + "/run.sh";
  writeFile(from, "#!/bin/sh\necho run\n");
  ASSERT_EQ(::chmod(from.c_str(), 0750), 0);
  const timespec then[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, from.c_str(), then, 0), 0);

  testing::Child strace({"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-p",
                         std::to_string(service->pid()), "-e", "trace=rename,renameat,renameat2",
                         "-e", "inject=rename,renameat,renameat2:delay_exit=60000000"},
                        home + "/strace.log");
  ASSERT_TRUE(eventuallyPolled([&] { return allThreadsTraced(service->pid()); }))
      << readFile(home + "/strace.log");
  testing::Child mover({"/bin/mv", from, to}, home + "/mv.log");
  const std::string stored = vault + "/files";
  ASSERT_TRUE(eventuallyPolled([&] {
    return fs::exists(stored + "/run.sh.age") && !fs::exists(stored + "/script.sh.age");
  })) << "the move never reached the disk";
  // The kill waits in the traced service until its tracer lets go.
  ::kill(service->pid(), SIGKILL);
  ::kill(strace.pid(), SIGKILL);
  EXPECT_EQ(service->waitExit(), -1);
  service.reset();
  EXPECT_NE(mover.waitExit(), 0) << "the rename ended with its service";

  startService();
  struct stat st {};
  ASSERT_EQ(::stat(to.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000);
  EXPECT_EQ(readFile(to), "#!/bin/sh\necho run\n");
  EXPECT_FALSE(fs::exists(from));
}

// A journal damaged before its last record: the service starts with the
// records that still parse, keeps the journal aside, and says so in its
// log, in status and in doctor.
TEST_F(CrashSafety, AJournalDamagedInTheMiddleIsKeptAndReported) {
  writeFile(mnt + "/kept", "kept\n");
  ASSERT_EQ(::chmod((mnt + "/kept").c_str(), 0640), 0);
  ::kill(service->pid(), SIGKILL);
  EXPECT_EQ(service->waitExit(), -1);
  service.reset();
  const std::string journal = vault + "/.cofrix/metadata.journal";
  std::string bytes = readFile(journal);
  bytes.insert(bytes.find('\n') + 1, "{\"files\":{\"files/cut\n");
  writeFile(journal, bytes);

  startService();
  struct stat st {};
  ASSERT_EQ(::stat((mnt + "/kept").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(readFile(mnt + "/kept"), "kept\n");
  EXPECT_EQ(readFile(journal + ".damaged"), bytes);
  const std::string log = readFile(home + "/service.log");
  EXPECT_NE(log.find("metadata journal DAMAGED: record 1 does not parse"), std::string::npos) << log;
  for (const char* command : {"status", "doctor"}) {
    auto said = cofrix({command});
    EXPECT_NE(said.out.find(journal + ".damaged: damaged, "), std::string::npos)
        << command << ": " << said.out;
  }
}

TEST_F(CrashSafety, KillingUnprotectNeverLosesAFile) {
  ASSERT_EQ(stopService(), 0);
  const auto identity = testing::vaultIdentity(vault, kPassphrase);
  const std::string files[3] = {docs + "/u0", docs + "/sub/u1", docs + "/u2"};
  fs::create_directory(docs + "/sub");
  std::string bytes[3];

  auto protectAll = [&](int round) {
    startService();
    for (int k = 0; k < 3; ++k) {
      bytes[k] = contentsOfSize(sizes[(round * 3 + k) % std::size(sizes)]);
      if (fs::is_symlink(files[k])) fs::remove(files[k]);
      writeFile(files[k], bytes[k]);
      auto r = cofrix({"encrypt", files[k]});
      ASSERT_EQ(r.code, 0) << r.err;
    }
    ASSERT_EQ(stopService(), 0);
  };
  // `cofrix unprotect` on a terminal of its own, confirmed; killed once
  // `deadline` has passed since it asked for the passphrase (the files come
  // right after), unless it ended before. How long it ran from the question
  // on, and whether the kill ended it.
  struct Run {
    std::chrono::microseconds took;
    bool killed = false;
  };
  auto unprotect = [&](std::optional<std::chrono::microseconds> deadline) {
    testing::TerminalChild child([] {
      ::execl(COFRIX_BINARY, COFRIX_BINARY, "unprotect", static_cast<char*>(nullptr));
      return std::string("exec failed");
    });
    EXPECT_TRUE(child.waitForOutput("Type UNPROTECT to continue: ")) << child.output();
    const size_t asked = prompts().size();
    child.type("UNPROTECT\n");
    if (deadline) {
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (prompts().size() == asked && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::yield();
    }
    const auto answered = std::chrono::steady_clock::now();
    if (deadline) {
      while (std::chrono::steady_clock::now() < answered + *deadline && ::kill(child.pid(), 0) == 0)
        std::this_thread::yield();
      ::kill(child.pid(), SIGKILL);
    }
    const auto signal = child.endingSignal(std::chrono::seconds(60));
    Run run{std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                  answered),
            signal == SIGKILL};
    if (!run.killed) {
      // A run killed after its last file leaves nothing for the next.
      // It has ended: what it wrote is all there to be read.
      const bool all = child.waitForOutput("All cofrix files are now regular plaintext files.",
                                           std::chrono::milliseconds(500));
      EXPECT_TRUE(all || child.output().find("No protected files found") != std::string::npos)
          << child.output();
    }
    return run;
  };
  // Where each file's bytes survive: the plaintext at its path, a staged
  // plaintext beside it, or the vault (which loads and reconciles).
  auto expectRecoverable = [&]() {
    auto storage = cofrix::vault::Storage::load(vault, 16 << 20);
    ASSERT_TRUE(storage) << storage.error().message();
    for (int k = 0; k < 3; ++k) {
      SCOPED_TRACE(files[k]);
      const auto st = fs::symlink_status(files[k]);
      ASSERT_TRUE(fs::exists(st)) << "the host path is missing";
      if (fs::is_regular_file(st)) {
        EXPECT_EQ(readFile(files[k]), bytes[k]) << "a partial plaintext";
        continue;
      }
      bool found = false;
      if (auto stored = (*storage)->decryptFileWithIdentity("files" + files[k], identity)) {
        found = std::string(reinterpret_cast<const char*>(stored->data()), stored->size()) == bytes[k];
      }
      for (const auto& e : fs::directory_iterator(fs::path(files[k]).parent_path())) {
        if (e.path().filename().string().rfind(".cofrix-unprotect-", 0) != 0) continue;
        const std::string staged = e.path() / "plaintext";
        if (fs::is_regular_file(fs::symlink_status(staged)) && readFile(staged) == bytes[k]) found = true;
      }
      EXPECT_TRUE(found) << "neither the vault nor a staging directory has the bytes";
    }
  };

  protectAll(0);
  const auto span = unprotect(std::nullopt).took;
  std::map<int, int> byFilesDone;  // runs by how many files were plaintext when killed
  int killed = 0;
  for (int round = 1; round <= 50 && !HasFailure(); ++round) {
    protectAll(round);
    if (unprotect(std::chrono::microseconds(rng() % (span.count() + 1))).killed) ++killed;
    expectRecoverable();
    int plain = 0;
    for (const auto& f : files) plain += fs::is_regular_file(fs::symlink_status(f));
    ++byFilesDone[plain];
    unprotect(std::nullopt);
    for (int k = 0; k < 3; ++k) {
      EXPECT_FALSE(fs::is_symlink(files[k])) << files[k];
      EXPECT_EQ(readFile(files[k]), bytes[k]) << files[k];
    }
  }
  std::cout << "unprotect killed in " << killed << " of 50 runs; files already plaintext then:";
  for (const auto& [done, runs] : byFilesDone) std::cout << " " << done << " in " << runs << " runs;";
  int staged = 0;
  for (const auto& e : fs::recursive_directory_iterator(docs))
    staged += e.path().filename().string().rfind(".cofrix-unprotect-", 0) == 0;
  std::cout << " one unprotect took " << span.count() / 1000 << " ms\n";
  // What the killed runs staged went with the runs that finished their work.
  EXPECT_EQ(staged, 0);
  EXPECT_GT(killed, 10);
}

}  // namespace
}  // namespace cofrix
