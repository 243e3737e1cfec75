// mktape IMAGE DESCRIPTION...: writes the tape image of a description (the
// tokens of tests/support/tapebuild.h); lstape IMAGE prints one back.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "support/run.h"
#include "support/tapebuild.h"

int main(int argc, char **argv) {
  std::string name = strrchr(argv[0], '/') ? strrchr(argv[0], '/') + 1 : argv[0];
  try {
    if (name == "lstape") {
      if (argc != 2) {
        std::fprintf(stderr, "usage: lstape IMAGE\n");
        return 2;
      }
      std::printf("%s\n", tb::describe(e2e::read_file(argv[1])).c_str());
      return 0;
    }
    if (argc < 2) {
      std::fprintf(stderr, "usage: mktape IMAGE DESCRIPTION...\n");
      return 2;
    }
    std::string desc;
    for (int i = 2; i < argc; ++i) (desc += argv[i]) += ' ';
    e2e::write_file(argv[1], tb::build(desc));
  } catch (const std::exception &e) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), e.what());
    return 1;
  }
  return 0;
}
