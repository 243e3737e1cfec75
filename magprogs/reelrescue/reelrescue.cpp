// reelrescue: a better image of a failing reel, from an earlier capture of
// it and a second chance at its bad blocks.
//
// IMAGE is a capture that holds bad records; TAPE is the same reel again,
// on a drive at its load point or as another capture.  Every bad record of
// IMAGE is looked for on TAPE, and a new image OUT is written in which each
// block that now reads is a good record.  IMAGE is only read; OUT is written
// under a temporary name beside it and renamed once it is whole.
//
// On a drive only the bad blocks are read: the tape is spaced over
// everything else, so a worn reel makes one pass with no read of a block
// that is already safe, and each bad block gets up to -r N tries.  Before a
// block of TAPE is trusted, TAPE must hold the same layout there: the same
// file, the block at the same place in it, and the file as long as IMAGE's
// (on an image also the size of every block both captures read).  A file
// that differs is taken from IMAGE alone, with the reason.
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/args.h"
#include "lib/options.h"
#include "reelrescue/rescue.h"
#include "lib/progress.h"
#include "tape/signals.h"

namespace {

void print_help() {
  std::printf(
      "Usage: reelrescue [-r N] [--max-passes N] [--resume] [-b SIZE] [--fixed-block]\n"
      "                  [--html FILE] -o OUT IMAGE TAPE\n"
      "Write OUT, a new SIMH tape image of IMAGE in which every bad record that\n"
      "reads on TAPE is a good record.  IMAGE is an earlier capture of a reel and\n"
      "is only read; TAPE is the same reel on a drive, standing at its load point,\n"
      "or another capture of it.  On a drive only the bad blocks are read: the\n"
      "tape is spaced over the rest.  A block of TAPE is trusted only where its\n"
      "file has the same layout as in IMAGE; where two captures both read a block\n"
      "and differ, IMAGE's bytes are kept and the block is named.\n"
      "\n"
      "  -o OUT     the image to write; it must not exist.  Written under a\n"
      "             temporary name beside it and renamed when complete\n"
      "  -r N       on a drive, tries at each bad block, 0 to %d (default 0), over\n"
      "             every pass and every run of the rescue\n"
      "  --max-passes N\n"
      "             on a drive, passes of the reel over the bad blocks still bad, 1 to\n"
      "             %d (default 1), over every run of the rescue; each pass gives a\n"
      "             block its share of the tries it has left\n"
      "  --resume   go on with the rescue of OUT from a drive that was cut off, at\n"
      "             the first bad block not yet tried (its journal, OUT.journal, and\n"
      "             the temporary OUT are kept beside OUT as a rescue goes)\n"
      "  -b SIZE    bytes asked for by each read, 1 to %d (default %d)\n"
      "  --fixed-block\n"
      "             read a drive in the block-size mode it is set to (by default it\n"
      "             reads variable blocks for the rescue and is set back)\n"
      "  --html FILE\n"
      "             also draw OUT on a page of HTML in FILE, the blocks the rescue\n"
      "             recovered marked\n"
      "  --help     print this help and exit\n"
      "  --version  print the version and exit\n"
      "\n"
      "Ends with a table of IMAGE's bad blocks (file, block, tries, outcome).\n"
      "Exit status: 0 when no bad block remains in OUT, 2 when some remain, 1 for\n"
      "usage, open and output failures, 3 when IMAGE cannot be read whole (no OUT\n"
      "then).  A rescue from a drive cut off by a failure (a full disc) says so and\n"
      "exits 1; one cut off by a signal or a crash leaves its journal all the same.\n",
      most_rereads, most_passes, max_blksize, max_blksize);
}

// Numbers of the command line: the whole argument, within [lo, hi].

}  // namespace

int main(int argc, char **argv) {
  rescue_opts o;
  // SIGUSR1 asks for the status line.
  if (progress_setup("reelrescue:") != 0) {
    std::fprintf(stderr, "reelrescue: signal handlers: %s\n", std::strerror(errno));
    return status_usage;
  }
  // A termination signal waits while OUT is written (rescue_run).
  if (tape_signals_setup() != 0) {
    std::fprintf(stderr, "reelrescue: cannot catch the termination signals: %s\n", std::strerror(errno));
    return status_usage;
  }
  const cli::program prog{"reelrescue", print_help};
  enum { opt_resume = 256, opt_max_passes, opt_fixed, opt_html };
  static const struct option longs[] = {
      {"resume", no_argument, nullptr, opt_resume},
      {"max-passes", required_argument, nullptr, opt_max_passes},
      {"fixed-block", no_argument, nullptr, opt_fixed},
      {"html", required_argument, nullptr, opt_html},
      cli::help_option,
      cli::version_option,
      {nullptr, 0, nullptr, 0},
  };
  for (int c; (c = cli::next_option(argc, argv, ":b:o:r:", longs)) != -1;) {
    long long v = 0;
    switch (c) {
      case 'b':
        if (number_arg(optarg, 1, max_blksize, v) < 0) {
          std::fprintf(stderr, "reelrescue: read size %s out of range (1 to %d)\n", optarg, max_blksize);
          return cli::usage_error(prog);
        }
        o.read_size = static_cast<size_t>(v);
        break;
      case 'r':
        if (cli::rereads_option(prog, optarg, o.rereads) < 0) return cli::usage_error(prog);
        break;
      case 'o': o.out = optarg; break;
      case opt_resume: o.resume = true; break;
      case opt_fixed: o.fixed_block = true; break;
      case opt_html: o.html = optarg; break;
      case opt_max_passes:
        if (number_arg(optarg, 1, most_passes, v) < 0) {
          std::fprintf(stderr, "reelrescue: --max-passes %s out of range (1 to %d)\n", optarg, most_passes);
          return cli::usage_error(prog);
        }
        o.max_passes = static_cast<int>(v);
        break;
      default: return cli::option_end(prog, c, argv);
    }
  }
  if (argc - optind != 2 || !o.out) {
    std::fprintf(stderr, "reelrescue: IMAGE, TAPE and -o OUT are needed\n");
    return cli::usage_error(prog);
  }
  int status = rescue_run(argv[optind], argv[optind + 1], -1, o);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "reelrescue: cannot write the table: %s\n", std::strerror(errno));
    return status > status_usage ? status : status_usage;
  }
  return status;
}
