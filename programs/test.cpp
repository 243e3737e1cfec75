// test: writes the three integers 1, 2 and 3 as one record of format (3I3).

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

std::array<std::int32_t, 3> n;  // the three items of the record; zero until set

// The stop step: handed no code and no message, it writes nothing of its own.
// The record has to reach standard output, a file or a pipe alike, before the
// process goes.
[[noreturn]] void stop() {
  (void)std::fflush(stdout);  // nothing is left to tell a failure to; the status stays 0
  std::exit(0);
}

}  // namespace

int main() {
  n[0] = 1;
  n[1] = 2;
  n[2] = 3;
  // (3I3): three fields of three characters, right-aligned, no separator.
  std::printf("%3d%3d%3d\n", n[0], n[1], n[2]);
  stop();
}
