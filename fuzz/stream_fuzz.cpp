// Feeds arbitrary bytes to the payload reader under a fixed file key, with
// reads of varying size taken from the input's first byte.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "age/stream.h"

using namespace cofrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t step = 1 + static_cast<size_t>(data[0]) * 700;
  age::FileKey key;
  for (size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<uint8_t>(i);
  SpanSource src({data + 1, size - 1});
  auto reader = age::PayloadReader::begin(key, src);
  if (!reader) return 0;
  std::vector<uint8_t> buf(step);
  while (true) {
    auto n = reader->read(buf);
    if (!n || *n == 0) break;
  }
  return 0;
}
