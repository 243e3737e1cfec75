// reelcat: the data of one tape file, as its blocks, its records or its
// text.
//
// FILE is a file number, as reelmap lists it, or the name of a data set in
// its HDR1 label.  The tape is read from where it stands, forward only:
// every file before FILE is spaced over unread but for its label blocks (of
// the one right before FILE only, when FILE is a number), so that a drive
// reads no data but FILE's.  The records are cut as the data set's labels
// say (HDR2's record format, block and record length), or as the options
// say, and with --text each record is a line of UTF-8, converted through
// iconv from the labels' code (cp037 for IBM labels) or the one given.
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "lib/args.h"
#include "lib/options.h"
#include "reelcat/cat.h"
#include "reelcat/text.h"
#include "tape/formats.h"
#include "tape/signals.h"

namespace {

void print_help() {
  // clang-format off
  std::printf(
      "Usage: reelcat [options] TAPE FILE\n"
      "       reelcat --list TAPE\n"
      "Write the data of one file of TAPE (a tape image or a drive) to standard\n"
      "output: FILE is its number, as reelmap lists it, or the name of a data set\n"
      "in its labels.  The records are cut as the labels say, else each block is a\n"
      "record.  TAPE is read from where it stands and never rewound; the files\n"
      "before FILE are spaced over, and only their label blocks are read.\n"
      "\n"
      "  -o OUT          write to OUT, which must not exist; it is written under a\n"
      "                  temporary name beside it and renamed when whole\n"
      "  --force         write OUT over an existing file\n"
      "  --raw           the blocks' bytes as they are, as reeldump writes them\n"
      "  --recfm FORMAT  the records: F, FB (of LRECL bytes), V, VB (IBM variable),\n"
      "                  VBS (spanned), D (ANSI variable) or U (a block is a record)\n"
      "  --lrecl N       the record length (F, FB)\n"
      "  --blksize N     the longest block; a longer one is named\n"
      "  --text          a line of UTF-8 for each record, in the labels' code\n"
      "                  (cp037 for IBM labels), else in what the first blocks look like\n"
      "  --code CODE     the records' code, as iconv names it (cp037, cp500, cp1047,\n"
      "                  cp273, ascii, ...; iconv -l lists them), converted to UTF-8\n"
      "  --strip         no trailing blanks on the lines of --text\n"
      "  --with-bad      write the bytes recovered of a bad block too\n"
      "  --list          list the data sets: number, name, record format, what each holds\n"
      "  -r N            on a drive, read a bad block again up to N times (0 to %d)\n"
      "  --format NAME   read TAPE as an image of this format (%s)\n"
      "  --fixed-block   read a drive in the block-size mode it is set to, in place\n"
      "                  of variable blocks for the run\n"
      "  --help          print this help and exit\n"
      "  --version       print the version and exit\n"
      "\n"
      "A block that does not fit the record format (a descriptor word whose length\n"
      "does not add up) is named on standard error and written whole; a bad block is\n"
      "named with the output's byte where it would go.\n"
      "Exit status: 0 when the file was read to its end and written, 1 for usage,\n"
      "open and output failures and a FILE the tape does not hold, 2 when it holds\n"
      "bad blocks, 3 for blocks that do not fit the record format or a reading that\n"
      "could not go on (damage, a failed read; OUT is then not written).\n",
      most_rereads, tape_format_list(0, SIZE_MAX, "", 0).c_str());
  // clang-format on
}

// The length of --lrecl and --blksize: 1 to the largest block.
int length_arg(const char *what, const char *s, int64_t &n) {
  long long v = 0;
  if (number_arg(s, 1, max_blksize, v) < 0) {
    std::fprintf(stderr, "reelcat: %s %s out of range (1 to %d)\n", what, s, max_blksize);
    return -1;
  }
  n = v;
  return 0;
}

// Descriptors 0 to 2 that the program was started without are opened on
// /dev/null, so that neither the tape nor OUT takes the place of one (the
// output would go into the tape, the reasons into OUT).  Returns whether
// standard output was one of them.
bool stdout_was_closed() {
  bool closed = false;
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) continue;
    closed = closed || fd == STDOUT_FILENO;
    // The lowest free descriptor is fd itself; if /dev/null cannot be
    // opened, the place stays free, as it was.
    (void)open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
  }
  return closed;
}

}  // namespace

int main(int argc, char **argv) {
  const bool stdout_closed = stdout_was_closed();
  // Past RLIMIT_FSIZE a write fails with EFBIG, which is told, instead of
  // ending the process with OUT's temporary left behind.
  (void)signal(SIGXFSZ, SIG_IGN);  // cannot fail for a valid signal
  const cli::program prog{"reelcat", print_help};
  // The termination signals set a drive's block size back on the way out.
  if (tape_signals_setup() != 0) {
    std::fprintf(stderr, "reelcat: signal handlers: %s\n", std::strerror(errno));
    return status_usage;
  }
  cat_opts o;
  bool list = false;
  enum {
    opt_force = 256,
    opt_raw,
    opt_recfm,
    opt_lrecl,
    opt_blksize,
    opt_text,
    opt_code,
    opt_strip,
    opt_with_bad,
    opt_list,
    opt_format,
    opt_fixed,
  };
  // clang-format off
  static const struct option longs[] = {
      {"force", no_argument, nullptr, opt_force},
      {"raw", no_argument, nullptr, opt_raw},
      {"recfm", required_argument, nullptr, opt_recfm},
      {"lrecl", required_argument, nullptr, opt_lrecl},
      {"blksize", required_argument, nullptr, opt_blksize},
      {"text", no_argument, nullptr, opt_text},
      {"code", required_argument, nullptr, opt_code},
      {"strip", no_argument, nullptr, opt_strip},
      {"with-bad", no_argument, nullptr, opt_with_bad},
      {"list", no_argument, nullptr, opt_list},
      {"format", required_argument, nullptr, opt_format},
      {"fixed-block", no_argument, nullptr, opt_fixed},
      cli::help_option,
      cli::version_option,
      {nullptr, 0, nullptr, 0},
  };
  // clang-format on
  for (int c; (c = cli::next_option(argc, argv, ":o:r:", longs)) != -1;) {
    switch (c) {
      case 'o': o.out = optarg; break;
      case 'r':
        if (cli::rereads_option(prog, optarg, o.retry.rereads) < 0) return cli::usage_error(prog);
        break;
      case opt_force: o.force = true; break;
      case opt_raw: o.raw = true; break;
      case opt_recfm:
        if (recfm_parse(optarg, o.recfm) < 0) {
          std::fprintf(stderr, "reelcat: record format %s: one of F, FB, V, VB, VBS, D, U\n", optarg);
          return cli::usage_error(prog);
        }
        o.recfm_given = true;
        break;
      case opt_lrecl:
        if (length_arg("--lrecl", optarg, o.lrecl) < 0) return cli::usage_error(prog);
        break;
      case opt_blksize:
        if (length_arg("--blksize", optarg, o.blksize) < 0) return cli::usage_error(prog);
        break;
      case opt_text: o.text = true; break;
      case opt_code: o.code = optarg; break;
      case opt_strip: o.strip = true; break;
      case opt_with_bad: o.with_bad = true; break;
      case opt_list: list = true; break;
      case opt_format:
        if (tape_set_format(optarg) < 0) {
          std::fprintf(stderr, "reelcat: %s\n", tape_reason());
          return cli::usage_error(prog);
        }
        break;
      case opt_fixed: o.fixed_block = true; break;
      default: return cli::option_end(prog, c, argv);
    }
  }
  const int operands = argc - optind;
  if (list) {
    if (operands != 1) {
      std::fprintf(stderr, "reelcat: --list takes one TAPE and no FILE\n");
      return cli::usage_error(prog);
    }
  } else if (operands != 2) {
    std::fprintf(stderr, operands < 2 ? "reelcat: TAPE and FILE are needed\n" : "reelcat: one TAPE and one FILE\n");
    return cli::usage_error(prog);
  }
  if (o.raw && (o.recfm_given || o.lrecl > 0 || o.blksize > 0 || o.text || o.code || o.strip)) {
    std::fprintf(stderr,
                 "reelcat: --raw writes the blocks as they are: no --recfm, --lrecl, --blksize, --text, "
                 "--code or --strip with it\n");
    return cli::usage_error(prog);
  }
  if (o.strip && !o.text) {
    std::fprintf(stderr, "reelcat: --strip needs --text\n");
    return cli::usage_error(prog);
  }
  if (o.force && !o.out) {
    std::fprintf(stderr, "reelcat: --force needs -o OUT\n");
    return cli::usage_error(prog);
  }
  if ((list || !o.out) && stdout_closed) {
    std::fprintf(stderr, "reelcat: standard output is closed\n");
    return status_usage;
  }
  if (!list && o.code) {
    text_code c;  // known before the tape is touched
    if (c.open(o.code) != 0) {
      text_tell_unknown(o.code);
      return status_usage;
    }
  }
  if (!list) {
    o.file = argv[optind + 1];
    return cat_run(argv[optind], -1, o);  // which writes its output itself, not through stdout
  }
  const int status = cat_list(argv[optind], -1, o);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "reelcat: cannot write the listing: %s\n", std::strerror(errno));
    return status > status_usage ? status : status_usage;
  }
  return status;
}
