// The command-line skeleton of the suite's own programs: --help and
// --version, the hint after a command line that cannot be run, and the
// words for a missing value and an unknown option, said alike by all of
// them.  Each program keeps its own getopt_long loop and ends its switch
// with option_end().
#pragma once

#include <getopt.h>

#include <cstddef>
#include <cstdio>

#include "lib/args.h"
#include "lib/status.h"

namespace cli {

// What a program says of itself.
struct program {
  const char *name;          // "reelmap", the start of every line it writes to standard error
  void (*help)();            // prints the text of --help
  int usage = status_usage;  // the exit status of a usage error (reelcmp: status_trouble)
};

// The values getopt_long returns for --help and --version, above every
// program's own.
enum : int { opt_help = 0x10000, opt_version };
inline constexpr struct option help_option {"help", no_argument, nullptr, opt_help};
inline constexpr struct option version_option {"version", no_argument, nullptr, opt_version};

// The next option, as getopt_long gives it, with the messages left to the
// program (a missing value is ':' when shorts starts with ':').
inline int next_option(int argc, char **argv, const char *shorts, const struct option *longs) {
  opterr = 0;
  return getopt_long(argc, argv, shorts, longs, nullptr);
}

// -b SIZE and -r N, read as lib/args.h reads them: 0, or -1 after the
// reason.
inline int read_size_option(const program &p, const char *s, size_t &size) {
  if (read_size_arg(s, size) == 0) return 0;
  std::fprintf(stderr, "%s: read size %s out of range (1 to %d)\n", p.name, s, max_blksize);
  return -1;
}
inline int rereads_option(const program &p, const char *s, int &n) {
  if (rereads_arg(s, n) == 0) return 0;
  std::fprintf(stderr, "%s: -r %s out of range (0 to %d)\n", p.name, s, most_rereads);
  return -1;
}

// A command line that cannot be run, after its reason: the hint, and the
// exit status.
inline int usage_error(const program &p) {
  std::fprintf(stderr, "Try '%s --help' for more information.\n", p.name);
  return p.usage;
}

// The end of --help and --version: 0, or the usage status when standard
// output did not take the text.
inline int text_printed(const program &p) { return std::fflush(stdout) == 0 ? 0 : p.usage; }

// The option as the user wrote it: -x for a short one, the word for a long
// one (a long option's optopt is its value above any character, or 0 when
// it is unknown).
inline void say_option(const char *format, const program &p, int opt, char **argv) {
  char word[3] = {'-', static_cast<char>(opt), '\0'};
  std::fprintf(stderr, format, p.name, opt > 0 && opt < 256 ? word : argv[optind - 1]);
}

// The default of every option switch: --help, --version, a missing value
// (':', with opterr 0 and an optstring that starts with ':'), an unknown
// option.  Returns the status main ends with.
inline int option_end(const program &p, int c, char **argv) {
  switch (c) {
    case opt_help: p.help(); return text_printed(p);
    case opt_version: std::printf("%s (reeltools) %s\n", p.name, REELTOOLS_VERSION); return text_printed(p);
    case ':': say_option("%s: option %s needs a value\n", p, optopt, argv); break;
    default: say_option("%s: unknown option %s\n", p, optopt, argv); break;
  }
  return usage_error(p);
}

}  // namespace cli
