#include "age/scrypt_memory.h"
#include "cli/app.h"

int main(int argc, char** argv) {
  // First, before libcrypto allocates anything; only speed is lost if it cannot.
  (void)cofrix::age::installScryptMemory();
  return cofrix::cli::programMain(argc, argv);
}
