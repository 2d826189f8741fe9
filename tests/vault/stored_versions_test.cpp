// What the service knows of each stored file: its own writes and first
// sightings are known, anything else is a change behind its back.
#include <gtest/gtest.h>

#include "vault/stored_versions.h"

namespace cofrix::vault {
namespace {

// Drives one StoredVersions through a chain of writes and sightings in which every expectation
// depends on the state left by the lines before it. A changed file is reported once and then
// counts as known, so reordering the calls changes the results.
TEST(StoredVersions, TellsTheServicesOwnFilesFromOthers) {
  const StoredFile a{1, 10, 100, 50}, aLinked{1, 10, 101, 50}, aWritten{1, 10, 102, 60},
      b{1, 11, 100, 50};
  StoredVersions v;
  EXPECT_EQ(v.see("files/x", a), Sighting::kFirst);
  EXPECT_EQ(v.see("files/x", a), Sighting::kKnown);
  EXPECT_EQ(v.see("files/x", b), Sighting::kChangedOutside) << "another inode";
  EXPECT_EQ(v.see("files/x", b), Sighting::kKnown) << "known from then on";
  EXPECT_EQ(v.see("files/x", aWritten), Sighting::kChangedOutside) << "another file again";

  v.wrote("files/x", a);
  v.touched("files/x", a, aLinked);
  EXPECT_EQ(v.see("files/x", a), Sighting::kKnown) << "looked just before the link";
  EXPECT_EQ(v.see("files/x", aLinked), Sighting::kKnown);
  EXPECT_EQ(v.see("files/x", aWritten), Sighting::kChangedOutside) << "written in place";
  // The sighting of aWritten just above displaced both a and aLinked, so this touch starts from a
  // version that is no longer known.
  v.touched("files/x", a, aLinked);
  EXPECT_EQ(v.see("files/x", aLinked), Sighting::kChangedOutside)
      << "a touch of a file the service did not know carries nothing over";

  const std::string moved[] = {"files/d"};
  v.wrote("files/d/x", a);
  v.wrote("files/dx", a);
  // Forgetting files/d must drop the path below it but not files/dx, which merely shares its
  // leading characters.
  v.forget(moved);
  EXPECT_EQ(v.see("files/d/x", b), Sighting::kFirst);
  EXPECT_EQ(v.see("files/dx", b), Sighting::kChangedOutside);
}

}  // namespace
}  // namespace cofrix::vault
