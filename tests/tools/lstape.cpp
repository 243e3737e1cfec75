// lstape IMAGE: prints the description of a tape image (tb::describe), the
// other way from mktape.
#include <cstdio>
#include <exception>

#include "support/run.h"
#include "support/tapebuild.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: lstape IMAGE\n");
    return 2;
  }
  try {
    std::printf("%s\n", tb::describe(e2e::read_file(argv[1])).c_str());
  } catch (const std::exception &e) {
    std::fprintf(stderr, "lstape: %s\n", e.what());
    return 1;
  }
  return 0;
}
