// One chmod through a real mount against the number of protected files:
// what one change of the metadata index costs as the vault grows; and a
// stat while another file changes, which a save must not hold up. The vault
// is made directly (copies of one age file, an index listing them), then
// served in this process; each iteration is one chmod(2) of one file.
//
// Files go to $COFRIX_BENCH_DIR, or the system's temporary directory; the
// syncs cost what that file system charges for them. Needs /dev/fuse and
// the right to mount (root, or fusermount3).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include "access/volume.h"
#include "bench_files.h"
#include "age/age.h"
#include "base/fileio.h"
#include "base/io.h"
#include "base/json.h"
#include "fs/server.h"
#include "prompt/prompter.h"
#include "vault/layout.h"
#include "vault/metadata.h"

namespace cofrix {
namespace {

namespace stdfs = std::filesystem;
using bench::benchRoot;
using bench::sealedSample;

// A chmod asks nobody; anything else is refused.
class NoPrompter final : public prompt::IdentitySource {
 public:
  Result<age::X25519Identity> unlockIdentity(const Context&,
                                             const prompt::PromptRequest&) override {
    return fail(prompt::ErrAuthorizationCancelled);
  }
};

// `n` files of 100 per directory, named like a home's dotfiles and notes.
class ServedVault {
 public:
  explicit ServedVault(int n) {
    std::string pattern = (benchRoot() / "cofrix-index-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    dir_ = pattern;
    const std::string vault = dir_ + "/vault";
    mnt_ = dir_ + "/mnt";
    stdfs::create_directories(mnt_);
    auto identity = *age::X25519Identity::generate();
    json::Value config{{"version", 1},
                       {"volumeId", "00112233445566778899aabbccddeeff"},
                       {"recipient", identity.recipient().toString()}};
    if (!writeFileAtomic(vault::publicConfigPath(vault), json::encodeIndented(config), 0600))
      std::abort();
    const std::string sealed = sealedSample(identity);
    vault::Metadata metadata;
    for (int i = 0; i < n; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "/home/d%04d/notes-%06d.txt", i / 100, i);
      const std::string file = vault::filesDir(vault) + name + ".age";
      if (i % 100 == 0) stdfs::create_directories(stdfs::path(file).parent_path());
      // Unsynced: only the served vault's own saves are measured.
      std::FILE* f = std::fopen(file.c_str(), "wx");
      if (!f || std::fwrite(sealed.data(), 1, sealed.size(), f) != sealed.size() ||
          std::fclose(f) != 0)
        std::abort();
      metadata.files[std::string("files") + name] = {6, 0600, 1'700'000'000'000'000'000};
    }
    if (!vault::saveMetadata(vault, metadata)) std::abort();
    target_ = mnt_ + "/home/d0000/notes-000000.txt";
    other_ = mnt_ + "/home/d0000/notes-000001.txt";

    volume_ = std::move(
        *access::Volume::load(vault, std::make_shared<NoPrompter>(), 16 << 20, Duration::zero()));
    auto server = fs::Server::mount(*volume_, mnt_, {});
    if (!server) {
      std::fprintf(stderr, "%s\n", server.error().message().c_str());
      std::abort();
    }
    server_ = std::move(*server);
    thread_ = std::thread([this] { (void)server_->run(); });
  }
  ~ServedVault() {
    (void)server_->unmount();
    thread_.join();
    server_.reset();
    volume_.reset();
    stdfs::remove_all(dir_);
  }

  const std::string& target() const { return target_; }
  const std::string& other() const { return other_; }

 private:
  std::string dir_, mnt_, target_, other_;
  std::unique_ptr<access::Volume> volume_;
  std::unique_ptr<fs::Server> server_;
  std::thread thread_;
};

// Besides the mean, the slowest one: a change that rewrites the whole
// index shows there.
void BM_ChmodThroughMount(benchmark::State& state) {
  ServedVault vault(static_cast<int>(state.range(0)));
  int i = 0;
  std::chrono::nanoseconds slowest{0};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (::chmod(vault.target().c_str(), ++i % 2 ? 0640 : 0600) != 0)
      state.SkipWithError("chmod failed");
    slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
  }
  state.counters["slowest_us"] = static_cast<double>(slowest.count()) / 1000.0;
}
// A stat of one file while another file's mode changes over and over on
// another thread: whether reading the index waits for another file's save.
void BM_StatWhileAnotherFileChanges(benchmark::State& state) {
  ServedVault vault(static_cast<int>(state.range(0)));
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    for (int i = 0; !stop.load(); ++i) (void)::chmod(vault.other().c_str(), i % 2 ? 0640 : 0600);
  });
  std::chrono::nanoseconds slowest{0};
  struct stat st;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (::stat(vault.target().c_str(), &st) != 0) state.SkipWithError("stat failed");
    slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
  }
  stop = true;
  changer.join();
  state.counters["slowest_us"] = static_cast<double>(slowest.count()) / 1000.0;
}
BENCHMARK(BM_StatWhileAnotherFileChanges)->Arg(1000)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

BENCHMARK(BM_ChmodThroughMount)
    ->Arg(100)
    ->Arg(20000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0);

}  // namespace
}  // namespace cofrix

BENCHMARK_MAIN();
