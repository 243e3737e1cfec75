// mktape IMAGE DESCRIPTION...: writes the tape image of a description (the
// tokens of tests/support/tapebuild.h), for scripts and by hand.
#include <cstdio>
#include <exception>
#include <string>

#include "support/run.h"
#include "support/tapebuild.h"

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: mktape IMAGE DESCRIPTION...\n");
    return 2;
  }
  try {
    std::string desc;
    for (int i = 2; i < argc; ++i) (desc += argv[i]) += ' ';
    e2e::write_file(argv[1], tb::build(desc));
  } catch (const std::exception &e) {
    std::fprintf(stderr, "mktape: %s\n", e.what());
    return 1;
  }
  return 0;
}
