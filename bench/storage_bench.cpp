// Costs of the vault storage: one metadata change (a journal record and
// its sync, now and then the whole index) against the size of the index, and whole-file encryption and
// decryption beside a plain ChaCha20-Poly1305 pass over the same bytes.
//
// Files go to $COFRIX_BENCH_DIR, or the system's temporary directory; the
// syncs cost what that file system charges for them.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "age/age.h"
#include "alloc_counter.h"
#include "bench_files.h"
#include "age/crypto.h"
#include "base/fileio.h"
#include "base/json.h"
#include "vault/layout.h"
#include "vault/metadata.h"
#include "vault/storage.h"

namespace cofrix::vault {
namespace {

namespace fs = std::filesystem;
using bench::benchRoot;

constexpr int64_t kMaxFileSize = 16 << 20;

// A vault with a fresh key pair, removed when the benchmark ends.
class BenchVault {
 public:
  BenchVault() : identity_(*age::X25519Identity::generate()) {
    std::string pattern = (benchRoot() / "cofrix-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    dir_ = pattern;
    json::Value config{{"version", 1},
                       {"volumeId", "00112233445566778899aabbccddeeff"},
                       {"recipient", identity_.recipient().toString()}};
    if (!writeFileAtomic(publicConfigPath(root()), json::encodeIndented(config), 0600) ||
        !saveMetadata(root(), Metadata{}) || ::mkdir(filesDir(root()).c_str(), 0700) != 0)
      std::abort();
    storage_ = std::move(*Storage::load(root(), kMaxFileSize));
  }
  ~BenchVault() { fs::remove_all(dir_); }

  std::string root() const { return dir_; }
  Storage& storage() { return *storage_; }
  const age::X25519Identity& identity() const { return identity_; }

 private:
  std::string dir_;
  age::X25519Identity identity_;
  std::unique_ptr<Storage> storage_;
};

std::string keyOf(int i) { return "files/Users/ann/projects/notes-" + std::to_string(i) + ".txt"; }

Metadata indexOf(int entries) {
  Metadata m;
  for (int i = 0; i < entries; ++i)
    m.files[keyOf(i)] = FileMeta{static_cast<uint64_t>(i) * 37, 0644, 1700000000'000000000 + i};
  return m;
}

// Reports the iteration time divided by the entry count.
void perEntry(benchmark::State& state, int entries) {
  state.counters["per_entry"] = benchmark::Counter(
      entries, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_SetFileMeta(benchmark::State& state) {
  const int entries = static_cast<int>(state.range(0));
  BenchVault vault;
  IndexChange filled;
  for (auto& [key, meta] : indexOf(entries).files) filled.files[key] = meta;
  if (!vault.storage().changeIndex(filled)) std::abort();
  int i = 0;
  for (auto _ : state) {
    ++i;
    auto r = vault.storage().setFileMeta(keyOf(i % entries), 1, 0600, i);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  perEntry(state, entries);
}

void BM_EncodeMetadata(benchmark::State& state) {
  const int entries = static_cast<int>(state.range(0));
  Metadata m = indexOf(entries);
  for (auto _ : state) benchmark::DoNotOptimize(encodeMetadata(m));
  perEntry(state, entries);
}

// The fixed floor of every save: an atomic replacement of a tiny file.
void BM_WriteFileAtomicTiny(benchmark::State& state) {
  BenchVault vault;
  const std::string path = vault.root() + "/tiny";
  for (auto _ : state) {
    if (!writeFileAtomic(path, std::string_view("{}\n"), 0600)) state.SkipWithError("write failed");
  }
}

void BM_LoadMetadata(benchmark::State& state) {
  const int entries = static_cast<int>(state.range(0));
  BenchVault vault;
  Metadata m = indexOf(entries);
  for (const auto& [key, meta] : m.files) {
    std::string file = vault.root() + "/" + key + ".age";
    fs::create_directories(fs::path(file).parent_path());
    FILE* f = std::fopen(file.c_str(), "w");
    std::fclose(f);
  }
  if (!saveMetadata(vault.root(), m)) std::abort();
  for (auto _ : state) {
    auto loaded = loadMetadata(vault.root());
    if (!loaded || loaded->files.size() != m.files.size()) state.SkipWithError("load failed");
  }
  perEntry(state, entries);
}

SecretBytes plaintextOf(size_t size) {
  SecretBytes data(size);
  if (!age::crypto::randomBytes(data)) std::abort();
  return data;
}

void BM_PersistFile(benchmark::State& state) {
  BenchVault vault;
  SecretBytes data = plaintextOf(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    if (!vault.storage().persistFile("files/x", data, FileMeta{0, 0600, 0}))
      state.SkipWithError("persist failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Decryption alone; the caller's wipe of the result is timed separately
// (BM_DecryptFileAndWipe), since the caller decides when that happens.
void decryptFile(benchmark::State& state, bool timeWipe) {
  BenchVault vault;
  const size_t size = static_cast<size_t>(state.range(0));
  SecretBytes data = plaintextOf(size);
  if (!vault.storage().persistFile("files/x", data, FileMeta{})) std::abort();
  size_t slack = 0, total = 0;
  for (auto _ : state) {
    std::optional<bench::AllocationCounter> counter(std::in_place);
    auto plain = vault.storage().decryptFileWithIdentity("files/x", vault.identity());
    total = counter->bytes();
    counter.reset();
    if (!plain || plain->size() != size) {
      state.SkipWithError("decrypt failed");
      break;
    }
    slack = plain->capacity() - plain->size();
    if (!timeWipe) state.PauseTiming();
    plain = fail("dropped");  // wipes and frees the plaintext
    if (!timeWipe) state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  // Bytes of the plaintext buffer beyond the plaintext, and everything the
  // decryption allocated (the age reader's own buffers included).
  state.counters["buffer_slack"] = static_cast<double>(slack);
  state.counters["alloc_total"] = static_cast<double>(total);
}
void BM_DecryptFile(benchmark::State& state) { decryptFile(state, false); }
void BM_DecryptFileAndWipe(benchmark::State& state) { decryptFile(state, true); }

// Copies into a buffer sized in advance, as a file system's page cache would.
class MemorySink final : public Sink {
 public:
  explicit MemorySink(ByteBuffer& out) : out_(out) {}
  Result<void> write(std::span<const uint8_t> data) override {
    if (used_ + data.size() > out_.size()) return fail("memory sink is full");
    std::memcpy(out_.data() + used_, data.data(), data.size());
    used_ += data.size();
    return {};
  }

 private:
  ByteBuffer& out_;
  size_t used_ = 0;
};

// age encryption into memory: persistFile's work without the file system.
void BM_EncryptInMemory(benchmark::State& state) {
  BenchVault vault;
  SecretBytes data = plaintextOf(static_cast<size_t>(state.range(0)));
  ByteBuffer out(data.size() + data.size() / 1000 + 4096);
  for (auto _ : state) {
    MemorySink sink(out);
    const age::Recipient* recipients[] = {&vault.storage().recipient()};
    auto enc = age::Encryptor::begin(sink, recipients);
    if (!enc || !enc->write(data) || !enc->close()) state.SkipWithError("encrypt failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The ceiling: ChaCha20-Poly1305 over 64 KiB chunks, nothing else. The
// "fresh" variant opens into a newly allocated buffer each time, paying the
// page faults that a decryption's new plaintext buffer pays.
enum class Pass { kSeal, kOpen, kOpenFresh };
void aeadPass(benchmark::State& state, Pass pass) {
  const size_t size = static_cast<size_t>(state.range(0));
  age::crypto::Key key;
  if (!age::crypto::randomBytes(key.span())) std::abort();
  auto aead = age::crypto::Aead::create(key);
  SecretBytes plain = plaintextOf(size);
  const size_t chunks = size / age::kChunkSize + (size % age::kChunkSize ? 1 : 0);
  ByteBuffer sealed(size + chunks * age::crypto::kTagSize);
  std::array<uint8_t, age::crypto::kNonceSize> nonce{};
  auto each = [&](std::span<uint8_t> dst, auto&& fn) {
    for (size_t c = 0; c < chunks; ++c) {
      size_t off = c * age::kChunkSize, len = std::min(age::kChunkSize, size - off);
      nonce[10] = static_cast<uint8_t>(c);
      nonce[11] = c + 1 == chunks;
      fn(dst.subspan(off, len),
         std::span(sealed).subspan(off + c * age::crypto::kTagSize, len + age::crypto::kTagSize));
    }
  };
  auto seal = [&](auto p, auto s) { (void)aead->seal(nonce, p, s); };
  auto open = [&](auto p, auto s) {
    if (!aead->open(nonce, s, p)) state.SkipWithError("open failed");
  };
  each(plain, seal);
  for (auto _ : state) {
    switch (pass) {
      case Pass::kSeal: each(plain, seal); break;
      case Pass::kOpen: each(plain, open); break;
      case Pass::kOpenFresh: {
        ByteBuffer fresh(size);
        each(fresh, open);
        benchmark::DoNotOptimize(fresh.data());
        break;
      }
    }
    benchmark::DoNotOptimize(plain.data());
    benchmark::DoNotOptimize(sealed.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
void BM_AeadSeal(benchmark::State& state) { aeadPass(state, Pass::kSeal); }
void BM_AeadOpen(benchmark::State& state) { aeadPass(state, Pass::kOpen); }
void BM_AeadOpenFresh(benchmark::State& state) { aeadPass(state, Pass::kOpenFresh); }

BENCHMARK(BM_EncodeMetadata)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_SetFileMeta)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteFileAtomicTiny)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadMetadata)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AeadSeal)->Arg(4096)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncryptInMemory)->Arg(4096)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PersistFile)->Arg(4096)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AeadOpen)->Arg(4096)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AeadOpenFresh)->Arg(4096)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecryptFile)->Arg(4096)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecryptFileAndWipe)->Arg(4096)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace cofrix::vault

BENCHMARK_MAIN();
