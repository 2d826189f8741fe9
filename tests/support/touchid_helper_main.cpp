// The cofrix program with the scripted biometric store, for the tests of the
// Touch ID helper protocol. The script comes from the environment:
// SCRIPTED_TOUCHID_SECRET (released for any vault), SCRIPTED_TOUCHID_STATUS
// (the copy's status instead), SCRIPTED_TOUCHID_PARENT (the parent check's
// status) and SCRIPTED_TOUCHID_HANG (the prompt is never answered).
#include <cstdlib>
#include <string>

#include "cli/app.h"
#include "support/scripted_touchid.h"

int main(int argc, char** argv) {
  auto& s = cofrix::testing::scriptedTouchID();
  if (const char* v = std::getenv("SCRIPTED_TOUCHID_SECRET")) s.anySecret = v;
  if (const char* v = std::getenv("SCRIPTED_TOUCHID_STATUS"))
    s.next.push_back({std::atoi(v), std::string("scripted status ") + v});
  if (const char* v = std::getenv("SCRIPTED_TOUCHID_PARENT"))
    s.parent = {std::atoi(v), std::string("scripted parent status ") + v};
  s.copyHangs = std::getenv("SCRIPTED_TOUCHID_HANG") != nullptr;
  return cofrix::cli::programMain(argc, argv);
}
