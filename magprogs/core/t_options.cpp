// The command line of the tape programs: option groups, values, operands.
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

#include "build_info.h"
#include "core/tcore.h"
#include "tape/formats.h"

int32_t t_number(const char *s, const char **end) {
  const char *text = s;
  while (std::isspace(static_cast<unsigned char>(*s))) ++s;
  bool neg = false;
  if (*s == '+' || *s == '-') neg = *s++ == '-';
  const char *digits = s;
  int64_t v = 0;
  for (; std::isdigit(static_cast<unsigned char>(*s)); ++s) {
    v = v * 10 + (*s - '0');
    if (v > static_cast<int64_t>(INT32_MAX) + 1) v = static_cast<int64_t>(INT32_MAX) + 1;
  }
  if (end) *end = s == digits ? text : s;
  if (neg) v = -v;
  if (v > INT32_MAX) v = INT32_MAX;
  return static_cast<int32_t>(v);
}

int32_t t_value(char letter, const char *text) {
  const char *end = nullptr;
  int32_t v = t_number(text, &end);
  const char *rest = end;
  while (std::isspace(static_cast<unsigned char>(*rest))) ++rest;  // "512 " is 512, nothing lost
  if (end == text)
    std::fprintf(stderr, "%s warning: -%c \"%s\" is read as %d (it holds no number)\n", prog_tag, letter, text, v);
  else if (*rest)
    std::fprintf(stderr, "%s warning: -%c \"%s\" is read as %d (\"%s\" is ignored)\n", prog_tag, letter, text, v, end);
  return v;
}

int32_t t_size(char letter, const char *text) {
  const char *end = nullptr;
  const int32_t v = t_number(text, &end);
  // k and M as dd takes them; the product stops at the 32-bit ends, out of
  // range for every block size.
  int64_t unit = 0;
  if (end != text && end[0] == 'k' && end[1] == '\0') unit = 1024;
  if (end != text && end[0] == 'M' && end[1] == '\0') unit = 1048576;
  if (unit == 0) return t_value(letter, text);
  const int64_t size = int64_t{v} * unit;
  return static_cast<int32_t>(size > INT32_MAX ? INT32_MAX : size < INT32_MIN ? INT32_MIN : size);
}

void t_help_options() {
  std::printf(" -b x input block size = x (in bytes) default=32768\n");
  std::printf(" -B x output block size = x (in bytes) default=same-as-input\n");
  std::printf(" -E   reads to the end of the recorded data: two file marks in a\n");
  std::printf("\t row end a run only where nothing follows them default=FALSE\n");
  std::printf(" -H   prints out this text\n");
  std::printf(" -s   swap bytes prior to output default=FALSE\n");
  std::printf(" -f x reads and writes x files default=all\n");
  std::printf(" -h x number of file header blocks to skip before");
  std::printf(" starting blocksize conversion\n\t default=1\n");
  std::printf(" -n x reads and writes x blocks of data");
  std::printf(" default=all ie end of tape\n");
  std::printf(" -r x reads a bad block of a drive again up to x times default=0\n");
  // The formats' names wrap as the line before them leaves room.
  std::printf(" --format x  takes the tapes for images of format x (%s) default=what their contents tell\n",
              tape_format_list(53, 72, "\t ", 9).c_str());
  std::printf(" --skip-bad-stretch  goes on at the next file after %d failed reads\n", errors_survived + 1);
  std::printf("\t in a row; the run then ends with a read error default=FALSE\n");
  std::printf(" --fixed-block  reads a drive in the block size it is set to; without\n");
  std::printf("\t it one in fixed-block mode reads variable blocks for the run\n");
  std::printf("\t default=FALSE\n");
  std::printf(" --stop-on-alert  ends the run with a read error at a file mark where\n");
  std::printf("\t the drive raises a TapeAlert flag of media, read failure, cleaning\n");
  std::printf("\t or hardware default=FALSE\n\n");
}

void t_help_built() { std::printf(" Built for %s by %s\n\n", REELTOOLS_BUILD_HOST, REELTOOLS_BUILDER); }

void t_version() {
  // The program's name is its tag without the colon.
  std::printf("%.*s (reeltools) %s\n", static_cast<int>(std::strlen(prog_tag)) - 1, prog_tag, REELTOOLS_VERSION);
  t_quit(0);
}

namespace {

// A block size the buffer cannot hold, or a negative one, is refused before
// anything is created or opened, named as the user wrote it: a value beyond
// the 32-bit range reads as its end, which is not what was given.
void check_blksize(int32_t size, const char *text) {
  if (size < 0 || size > max_blksize) {
    std::printf("%s block size %s out of range\n", prog_tag, text);
    t_quit(1);
  }
}

// Tries at a bad block: a count the user can wait for.

void check_rereads(int32_t n, const char *text) {
  if (n < 0 || n > most_rereads) {
    std::printf("%s -r %s out of range (0 to %d)\n", prog_tag, text, most_rereads);
    t_quit(1);
  }
}

}  // namespace

int t_options(int argc, char **argv, copy_opts &opts, std::span<const flag_letter> flags, char **&operands) {
  int count = argc - 1;                        // arguments not yet used
  int cur = 1;                                 // the current argument
  const char *in_text = "0", *out_text = "0";  // the values of -b and -B as written
  const char *r_text = "0";                    // the value of -r as written
  while (count > 0 && argv[cur][0] == '-') {
    // The long forms every Unix user tries; like -H, whatever follows.
    if (std::strcmp(argv[cur], "--help") == 0) t_help(0);
    if (std::strcmp(argv[cur], "--version") == 0) t_version();
    // --format NAME: the image format of the tapes, in place of what their
    // contents (or an empty output's name) tell.
    if (std::strcmp(argv[cur], "--format") == 0 || std::strncmp(argv[cur], "--format=", 9) == 0) {
      const char *name = argv[cur][8] == '=' ? argv[cur] + 9 : nullptr;
      if (!name && count > 1) {
        --count;
        name = argv[++cur];
      }
      if (!name || tape_choose_format(name, &FORMAT) < 0) {
        const char *why = tape_reason();
        std::fprintf(stderr, "%s %s\n", prog_tag, why ? why : "--format needs a format name");
        std::fprintf(stderr, "%s the formats: %s\n", prog_tag, tape_format_names);
        t_quit(1);
      }
      --count;
      if (count > 0) ++cur;
      continue;
    }
    // Long options that set a flag of the run.
    int32_t *long_flag = std::strcmp(argv[cur], "--fixed-block") == 0     ? &FIXED_BLOCK
                         : std::strcmp(argv[cur], "--stop-on-alert") == 0 ? &STOP_ON_ALERT
                                                                          : nullptr;
    if (long_flag) {
      *long_flag = 1;
      --count;
      if (count > 0) ++cur;
      continue;
    }
    const bool skip = std::strcmp(argv[cur], "--skip-bad-stretch") == 0;
    if (skip) opts.retry.skip_bad_stretch = true;
    for (const char *p = argv[cur] + 1; *p && !skip; ++p) {
      int32_t *value = nullptr;
      switch (*p) {
        case 's': opts.swap = 1; continue;
        case 'H': t_help(0);
        case 'b': value = &opts.in_blksize; break;
        case 'B': value = &opts.out_blksize; break;
        case 'f':
          opts.max_files_set = 1;
          value = &opts.max_files;
          break;
        case 'h': value = &opts.num_hdr_blks; break;
        case 'n':
          opts.max_blks_set = 1;
          value = &opts.max_blks;
          break;
        case 'r': value = &opts.retry.rereads; break;
        default: break;
      }
      if (value) {
        // The next argument is the value whatever it holds; the rest of the
        // group is not looked at.  A value letter at the end of the
        // arguments reads nothing.
        --count;
        ++cur;
        if (cur < argc) {
          *value = *p == 'b' || *p == 'B' ? t_size(*p, argv[cur]) : t_value(*p, argv[cur]);
          if (*p == 'b') in_text = argv[cur];
          if (*p == 'B') out_text = argv[cur];
          if (*p == 'r') r_text = argv[cur];
        }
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
  check_blksize(opts.in_blksize, in_text);
  check_blksize(opts.out_blksize, out_text);
  check_rereads(opts.retry.rereads, r_text);
  operands = argv + (cur < argc ? cur : argc);
  return count;
}
