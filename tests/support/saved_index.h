// The vault's index as saved (metadata.json with the journal's changes on
// top), in metadata.json's own layout: what a test that reads the index
// while the service runs compares against.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "vault/metadata.h"

namespace cofrix::testing {

inline std::string savedIndex(const std::string& vault) {
  auto metadata = vault::readMetadata(vault);
  EXPECT_TRUE(metadata) << metadata.error().message();
  return metadata ? vault::encodeMetadata(*metadata) : "";
}

}  // namespace cofrix::testing
