// The command line of the tape programs: option groups, values, operands.
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "core/tcore.h"

int32_t t_number(const char *s) {
  while (std::isspace(static_cast<unsigned char>(*s))) ++s;
  bool neg = false;
  if (*s == '+' || *s == '-') neg = *s++ == '-';
  int64_t v = 0;
  for (; std::isdigit(static_cast<unsigned char>(*s)); ++s) {
    v = v * 10 + (*s - '0');
    if (v > static_cast<int64_t>(INT32_MAX) + 1) v = static_cast<int64_t>(INT32_MAX) + 1;
  }
  if (neg) v = -v;
  if (v > INT32_MAX) v = INT32_MAX;
  return static_cast<int32_t>(v);
}

void t_help_options() {
  std::printf(" -b x input block size = x (in bytes) default=32768\n");
  std::printf(" -B x output block size = x (in bytes) default=same-as-input\n");
  std::printf(" -H   prints out this text\n");
  std::printf(" -s   swap bytes prior to output default=FALSE\n");
  std::printf(" -f x reads and writes x files default=all\n");
  std::printf(" -h x number of file header blocks to skip before");
  std::printf(" starting blocksize conversion\n\t default=1\n");
  std::printf(" -n x reads and writes x blocks of data");
  std::printf(" default=all ie end of tape\n\n");
}

void t_help_built() { std::printf(" Built for %s by %s\n\n", REELTOOLS_BUILD_HOST, REELTOOLS_BUILDER); }

namespace {

// A block size the buffer cannot hold, or a negative one, is refused before
// anything is created or opened.
void check_blksize(int32_t size) {
  if (size < 0 || size > max_blksize) {
    std::printf("%s block size %d out of range\n", prog_tag, size);
    std::exit(1);
  }
}

}  // namespace

int t_options(int argc, char **argv, copy_opts &opts, std::span<const flag_letter> flags,
              char **&operands) {
  int count = argc - 1;  // arguments not yet used
  int cur = 1;           // the current argument
  while (count > 0 && argv[cur][0] == '-') {
    for (const char *p = argv[cur] + 1; *p; ++p) {
      int32_t *value = nullptr;
      switch (*p) {
        case 's': opts.swap = 1; continue;
        case 'H': t_help(0);
        case 'b': value = &opts.in_blksize; break;
        case 'B': value = &opts.out_blksize; break;
        case 'f': opts.max_files_set = 1; value = &opts.max_files; break;
        case 'h': value = &opts.num_hdr_blks; break;
        case 'n': opts.max_blks_set = 1; value = &opts.max_blks; break;
        default: break;
      }
      if (value) {
        // The next argument is the value whatever it holds; the rest of the
        // group is not looked at.  A value letter at the end of the
        // arguments reads nothing.
        --count;
        ++cur;
        if (cur < argc) *value = t_number(argv[cur]);
        break;
      }
      bool known = false;
      for (const auto &f : flags) {
        if (f.letter == *p) {
          *f.flag = 1;
          known = true;
        }
      }
      if (!known) {
        std::printf("\n%s illegal option %c\n", prog_tag, *p);
        count = 0;
      }
    }
    --count;
    if (count > 0) ++cur;
  }
  check_blksize(opts.in_blksize);
  check_blksize(opts.out_blksize);
  operands = argv + (cur < argc ? cur : argc);
  return count;
}
