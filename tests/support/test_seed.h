// The seed of a test's random choices: COFRIX_TEST_SEED when it is set, so
// that a failure can be replayed, or else a fresh one. Printed either way.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>

namespace cofrix::testing {

inline uint32_t testSeed() {
  const char* given = std::getenv("COFRIX_TEST_SEED");
  const uint32_t seed =
      given ? static_cast<uint32_t>(std::stoul(given)) : std::random_device{}();
  std::cout << "seed " << seed << " (replay with COFRIX_TEST_SEED=" << seed << ")\n";
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  return seed;
}

}  // namespace cofrix::testing
