// Feeds arbitrary bytes to the header reader and to a full decryption with a
// fixed identity: neither may crash, hang or read past its bounds.
#include <cstddef>
#include <cstdint>

#include "age/age.h"

using namespace cofrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto identity = *age::X25519Identity::parse(
      "AGE-SECRET-KEY-1GFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPQ4EGAEX");
  {
    SpanSource src({data, size});
    BufferedSource in(src, 512);
    (void)age::readHeader(in, {.maxBytes = 64 * 1024, .maxStanzas = 16});
  }
  SpanSource src({data, size});
  const age::Identity* ids[] = {&identity};
  auto dec = age::Decryptor::open(src, ids, {.maxBytes = 64 * 1024, .maxStanzas = 16});
  if (!dec) return 0;
  uint8_t buf[4096];
  while (true) {
    auto n = (*dec)->read(buf);
    if (!n || *n == 0) break;
  }
  return 0;
}
