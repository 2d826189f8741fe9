/*
 * Tests the sealing and opening of a payload cut into authenticated chunks. Payloads come either
 * from PayloadWriter or from craftPayload, which seals the chunks it is told to and so can also
 * build sequences with wrong sizes or flags. They are opened by PayloadReader, which takes the
 * bytes in order, and by WholePayload, which reads by position on several threads; damaged input
 * must fail in both. A writer's output is complete only after close(), and the last tests check
 * what the writer does after that and after a sink error.
 */
#include "age/stream.h"

#include <gtest/gtest.h>

#include "age/whole_payload.h"
#include "fixtures.h"

namespace cofrix::age {
namespace {

using namespace testing;

struct Chunk {
  size_t size;
  bool last;
};

// A payload sealed chunk by chunk exactly as described, valid or not.
std::string craftPayload(const FileKey& key, const std::vector<Chunk>& chunks) {
  // A fixed nonce makes a crafted payload the same on each run. It takes part in deriving the
  // payload key and also leads the output, where the readers look for it.
  std::array<uint8_t, kPayloadNonceSize> nonce{};
  nonce.fill(0x42);
  auto aead = *crypto::Aead::create(*crypto::hkdfSha256(key.span(), nonce, "payload"));
  std::string out(nonce.begin(), nonce.end());
  ChunkNonce counter;
  for (const Chunk& c : chunks) {
    std::vector<uint8_t> plain(c.size, 'p'), sealed(c.size + crypto::kTagSize);
    // The counter gives each chunk its own nonce, and the last flag goes into it too. A chunk that
    // is moved, or opened with the other flag, therefore fails authentication.
    EXPECT_TRUE(aead.seal(counter.next(c.last), plain, sealed));
    out.append(sealed.begin(), sealed.end());
  }
  return out;
}

// Reads in pieces of `step` bytes until a read gives 0, which marks a properly finished payload.
// An error on the way returns at once, and the plaintext collected so far is dropped.
Result<std::string> readPayload(const FileKey& key, std::string_view payload, size_t step = 7000) {
  SpanSource src(bytes(payload));
  auto reader = TRY(PayloadReader::begin(key, src));
  std::string out;
  std::vector<uint8_t> buf(step);
  for (;;) {
    size_t n = TRY(reader.read(buf));
    if (n == 0) return out;
    out.append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
  }
}

// The same payload opened whole, by position, on up to `threads` threads.
Result<std::string> openWhole(const FileKey& key, std::string_view payload, unsigned threads = 4,
                              size_t end = std::string::npos) {
  // Must come before first<kPayloadNonceSize>() below, which is undefined on a shorter span.
  if (payload.size() < kPayloadNonceSize) return fail("no nonce");
  SpanPositionalSource src(bytes(payload));
  auto nonce = bytes(payload).first<kPayloadNonceSize>();
  // `end` is the payload length the reader is told. The default npos is clamped to the real size;
  // a smaller value leaves bytes in the source beyond the announced end.
  auto whole =
      TRY(WholePayload::begin(key, nonce, src, kPayloadNonceSize, std::min(end, payload.size())));
  std::string out(whole.plaintextSize(), '\0');
  TRY(whole.openInto({reinterpret_cast<uint8_t*>(out.data()), out.size()}, threads));
  return out;
}

// Hands the plaintext over in pieces of `step` bytes. An empty plaintext makes no write at all, so
// its one empty chunk comes from close() alone.
std::string writePayload(const FileKey& key, std::string_view plain, size_t step) {
  std::vector<uint8_t> out;
  VectorSink sink(out);
  auto w = *PayloadWriter::begin(key, sink);
  for (size_t i = 0; i < plain.size(); i += step)
    EXPECT_TRUE(w.write(bytes(plain.substr(i, step))));
  EXPECT_TRUE(w.close());
  return text(out);
}

TEST(Payload, RoundTripsAroundChunkBoundaries) {
  FileKey key = fixedKey(1);
  const size_t sizes[] = {0, 1, kChunkSize - 1, kChunkSize, kChunkSize + 1, 2 * kChunkSize,
                          3 * kChunkSize + 5};
  for (size_t size : sizes) {
    std::string plain(size, '\0');
    // The i / 7 term stretches the pattern's period from 256 to 896 bytes. As 896 divides no power
    // of two, blocks that lie a power of two apart differ, and a misplaced one is noticed.
    for (size_t i = 0; i < size; ++i) plain[i] = static_cast<char>(i * 131 + i / 7);
    for (size_t step : {size_t{1000}, size_t{kChunkSize}, size_t{200000}}) {
      std::string payload = writePayload(key, plain, step);
      // Rounds up, with one chunk even for nothing: size 0 gives 1, kChunkSize gives 1, kChunkSize
      // + 1 gives 2 and 3 * kChunkSize + 5 gives 4. An exact multiple gets no extra empty chunk.
      size_t chunks = size == 0 ? 1 : (size + kChunkSize - 1) / kChunkSize;
      EXPECT_EQ(payload.size(), kPayloadNonceSize + size + chunks * crypto::kTagSize) << size;
      auto back = readPayload(key, payload, step);
      ASSERT_TRUE(back) << size << ": " << back.error().message();
      EXPECT_EQ(*back, plain) << size;
    }
    auto whole = openWhole(key, writePayload(key, plain, kChunkSize));
    ASSERT_TRUE(whole) << size << ": " << whole.error().message();
    EXPECT_EQ(*whole, plain) << size;
  }
}

TEST(Payload, MatchesHandSealedChunks) {
  FileKey key = fixedKey(2);
  // When the data ends on a chunk boundary, the full last chunk itself carries the final flag.
  auto r = readPayload(key, craftPayload(key, {{kChunkSize, false}, {kChunkSize, true}}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, std::string(2 * kChunkSize, 'p'));
  r = readPayload(key, craftPayload(key, {{0, true}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
}

TEST(Payload, RefusesTruncationTrailingDataAndBadChunks) {
  FileKey key = fixedKey(3);
  const std::string two = craftPayload(key, {{kChunkSize, false}, {100, true}});
  const std::string full = craftPayload(key, {{kChunkSize, false}, {kChunkSize, true}});
  struct Case { std::string name, payload; };
  // The cuts fall before, inside and between chunks. Dropping the final chunk leaves one that is
  // intact but was sealed as not final, so only the flag gives the loss away. An empty final chunk
  // is refused after data, though it is the valid form of an empty payload.
  const std::vector<Case> cases = {
      {"no nonce", two.substr(0, 10)},
      {"nonce only", two.substr(0, kPayloadNonceSize)},
      {"last byte cut", two.substr(0, two.size() - 1)},
      {"final chunk dropped", two.substr(0, kPayloadNonceSize + kSealedChunkSize)},
      {"full final chunk dropped", full.substr(0, kPayloadNonceSize + kSealedChunkSize)},
      {"partial tag only", two.substr(0, kPayloadNonceSize + kSealedChunkSize + 10)},
      {"trailing byte", two + "x"},
      {"trailing chunk", full + full.substr(kPayloadNonceSize, 200)},
      {"empty final chunk after data", craftPayload(key, {{kChunkSize, false}, {0, true}})},
      {"no final flag", craftPayload(key, {{100, false}})},
      {"final flag too early", craftPayload(key, {{kChunkSize, true}, {100, true}})},
      {"short chunk not final", craftPayload(key, {{100, false}, {100, true}})},
      {"flipped bit", [&] { std::string s = two; s[kPayloadNonceSize + 5] ^= 1; return s; }()},
      {"chunks swapped", [&] {
         // Both swapped chunks are full, not final and hold the same plaintext, so their position
         // is the only thing wrong after the swap.
         std::string a = craftPayload(key, {{kChunkSize, false}, {kChunkSize, false}, {1, true}});
         std::string s = a;
         // The pieces are taken from the untouched copy `a`, since this first replacement
         // overwrites a chunk that the second one still needs.
         s.replace(kPayloadNonceSize, kSealedChunkSize,
                   a.substr(kPayloadNonceSize + kSealedChunkSize, kSealedChunkSize));
         s.replace(kPayloadNonceSize + kSealedChunkSize, kSealedChunkSize,
                   a.substr(kPayloadNonceSize, kSealedChunkSize));
         return s;
       }()},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(readPayload(key, c.payload)) << c.name;
    EXPECT_FALSE(openWhole(key, c.payload)) << c.name;
  }
  EXPECT_FALSE(readPayload(fixedKey(4), two)) << "wrong key";
  EXPECT_FALSE(openWhole(fixedKey(4), two)) << "wrong key";
  // A file that grew after its length was taken.
  auto grown = openWhole(key, two + "x", 1, two.size());
  ASSERT_FALSE(grown);
  // The exact message shows that the extra byte was noticed, and that the open did not fail for
  // some other reason.
  EXPECT_EQ(grown.error().message(), "payload has trailing data");
}

TEST(WholePayload, SplitsChunksAmongThreadsAndWipesOnFailure) {
  FileKey key = fixedKey(6);
  std::string plain(83 * kChunkSize + 1234, '\0');
  // i / 65536 adds one for each 65536-byte block. Without it the pattern would repeat every 256
  // bytes, and a block opened into another's place would look right.
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 7 + i / 65536);
  const std::string payload = writePayload(key, plain, 1 << 20);
  for (unsigned threads : {1u, 2u, 3u, 5u, 16u}) {
    auto back = openWhole(key, payload, threads);
    ASSERT_TRUE(back) << threads << ": " << back.error().message();
    EXPECT_TRUE(*back == plain) << threads;
  }
  // The amount of work limits the threads as well as the request does: 83 chunks get 5 of 16
  // allowed, 15 chunks get 1 of 4, and a request for 0 still gives 1.
  EXPECT_EQ(payloadThreads(83, 16), 5u);
  EXPECT_EQ(payloadThreads(15, 4), 1u);
  EXPECT_EQ(payloadThreads(83, 0), 1u);

  // Damage in the share of the last thread; the others' plaintext goes too.
  std::string damaged = payload;
  // The final chunk holds only 1234 bytes and its tag, so 5000 bytes from the end lies in the last
  // full chunk.
  damaged[damaged.size() - 5000] ^= 1;
  SpanPositionalSource src(bytes(damaged));
  // begin() succeeds on the damaged payload; the flipped bit shows only when openInto()
  // authenticates the chunks.
  auto whole = *WholePayload::begin(key, bytes(damaged).first<kPayloadNonceSize>(), src,
                                    kPayloadNonceSize, damaged.size());
  std::vector<uint8_t> out(whole.plaintextSize());
  auto r = whole.openInto(out, 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "payload authentication failed");
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; }));
}

TEST(Payload, HandsOutPlaintextBeforeTheEndIsRead) {
  // A reader that stops early never touches later chunks: the second chunk
  // here is garbage, yet the first one is served.
  FileKey key = fixedKey(5);
  std::string p = craftPayload(key, {{kChunkSize, false}, {kChunkSize, true}});
  p.replace(p.size() - 100, 50, std::string(50, 'z'));
  SpanSource src(bytes(p));
  auto reader = *PayloadReader::begin(key, src);
  // Room for exactly one chunk, so the first read can be satisfied without the second chunk, and
  // the next read runs into the garbage.
  std::vector<uint8_t> buf(kChunkSize);
  auto n = reader.read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, kChunkSize);
  EXPECT_FALSE(reader.read(buf));
}

// close() seals the final chunk, and readers refuse anything that follows one. So a later write or
// a second close must report an error.
TEST(Payload, WriterRefusesUseAfterClose) {
  std::vector<uint8_t> out;
  VectorSink sink(out);
  auto w = *PayloadWriter::begin(fixedKey(6), sink);
  ASSERT_TRUE(w.close());
  EXPECT_FALSE(w.write(bytes("late")));
  EXPECT_FALSE(w.close());
}

// A sink that refuses one write (the n-th) and takes every other.
class FlakySink final : public Sink {
 public:
  explicit FlakySink(int refused) : refused_(refused) {}
  Result<void> write(std::span<const uint8_t> data) override {
    // Calls count from 1, and only the one equal to refused_ fails. Later writes succeed again, so
    // a writer that forgot the error would go on and leave a gap in the payload.
    if (++calls_ == refused_) return fail(Error::fromErrno(ENOSPC, "write"));
    taken_ += data.size();
    return {};
  }

 private:
  int refused_, calls_ = 0;
  size_t taken_ = 0;
};

TEST(Payload, AFailedWriteStaysFailed) {
  FlakySink sink(2);  // the nonce goes through, the first batch of chunks does not
  auto w = *PayloadWriter::begin(fixedKey(7), sink);
  // Forty chunks are enough to make the writer pass data to the sink within write() itself, not
  // only at close().
  const std::string big(kChunkSize * 40, 'b');
  auto first = w.write(bytes(big));
  ASSERT_FALSE(first);
  auto again = w.write(bytes("more"));
  ASSERT_FALSE(again) << "a chunk went missing";
  // The sink would accept a third call, so this ENOSPC has to be the first error, kept by the
  // writer.
  EXPECT_EQ(again.error().errnum(), ENOSPC);
  auto closed = w.close();
  ASSERT_FALSE(closed) << "closed as if whole";
  EXPECT_EQ(closed.error().errnum(), ENOSPC);
}

}  // namespace
}  // namespace cofrix::age
