#include "cli/app.h"

int main(int argc, char** argv) { return cofrix::cli::programMain(argc, argv); }
