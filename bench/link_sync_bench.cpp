// One pass of the link synchronizer over N protected files whose links are
// all in step: the first pass (every link read) and the running service's
// pass after it (nothing changed, nothing read). CPU per pass.
//
// Files go to $COFRIX_BENCH_DIR, or the system's temporary directory.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "age/age.h"
#include "bench_files.h"
#include "base/fileio.h"
#include "base/io.h"
#include "base/json.h"
#include "links/synchronizer.h"
#include "vault/layout.h"
#include "vault/metadata.h"
#include "vault/storage.h"

namespace cofrix::links {
namespace {

namespace fs = std::filesystem;
using bench::benchRoot;
using bench::sealedSample;

// A vault holding `n` copies of one small age file, each recorded with its
// link, and the links themselves on the host.
class LinkedVault {
 public:
  explicit LinkedVault(int n) {
    std::string pattern = (benchRoot() / "cofrix-link-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    dir_ = pattern;
    const std::string vault = dir_ + "/vault", host = dir_ + "/host";
    mnt_ = dir_ + "/mnt";
    auto identity = *age::X25519Identity::generate();
    json::Value config{{"version", 1},
                       {"volumeId", "00112233445566778899aabbccddeeff"},
                       {"recipient", identity.recipient().toString()}};
    if (!writeFileAtomic(vault::publicConfigPath(vault), json::encodeIndented(config), 0600))
      std::abort();
    const std::string sealed = sealedSample(identity);
    vault::Metadata metadata;
    const std::string hostInFiles = vault::filesDir(vault) + host;
    fs::create_directories(hostInFiles);
    fs::create_directories(host);
    // Each link recorded with the directory it stands in, as registering it does.
    struct stat hostDir;
    if (::stat(host.c_str(), &hostDir) != 0) std::abort();
    const vault::LinkState seen{static_cast<uint64_t>(hostDir.st_dev),
                                static_cast<uint64_t>(hostDir.st_ino), 0};
    for (int i = 0; i < n; ++i) {
      const std::string name = "/f" + std::to_string(i);
      if (!writeFileAtomic(hostInFiles + name + ".age", sealed, 0600)) std::abort();
      const std::string key = "files" + host + name;
      metadata.files[key] = {6, 0600, 1};
      metadata.links[key] = mnt_ + host + name;
      metadata.linkStates[key] = seen;
      fs::create_symlink(mnt_ + host + name, host + name);
    }
    if (!vault::saveMetadata(vault, metadata)) std::abort();
    storage_ = std::move(*vault::Storage::load(vault, 16 << 20));
  }
  ~LinkedVault() { fs::remove_all(dir_); }

  vault::Storage& storage() { return *storage_; }
  const std::string& mountPoint() const { return mnt_; }

 private:
  std::string dir_, mnt_;
  std::unique_ptr<vault::Storage> storage_;
};

void BM_SynchronizeLinksOnce(benchmark::State& state) {
  LinkedVault vault(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    LinkProblems problems = synchronizeLinksOnce(vault.storage(), vault.mountPoint());
    if (!problems.empty()) state.SkipWithError(problems.begin()->second.message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SynchronizeLinksOnce)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The running service's pass: nothing changed since the one before.
void BM_SteadyPass(benchmark::State& state) {
  LinkedVault vault(static_cast<int>(state.range(0)));
  LinkSynchronizer synchronizer(vault.storage(), vault.mountPoint(), {}, std::chrono::nanoseconds(0));
  (void)synchronizer.pass();
  for (auto _ : state) {
    LinkProblems problems = synchronizer.pass();
    if (!problems.empty()) state.SkipWithError(problems.begin()->second.message().c_str());
  }
  state.counters["links_read"] = static_cast<double>(synchronizer.inspected());
}
BENCHMARK(BM_SteadyPass)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace cofrix::links

BENCHMARK_MAIN();
