#include <cstdio>

#include "version.h"

int main() {
  std::printf("cofrix %s\n", cofrix::kVersion);
  return 0;
}
