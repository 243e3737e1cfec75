// reelbag: one pass over a tape writes a BagIt bag of it: the tape's image
// (and with --files every tape file as a disc file), the manifests of both
// digests, the tape's map, a log of the capture and the facts of it in
// bag-info.txt.  reelbag --check validates a bag.
//
// Nothing reads the tape twice: the image, the digests of every file and
// the map all come from the one walk over it.  The digests of the image are
// taken from the bytes just written to it, read back from the page cache as
// the image grows, so they are those of the file the bag holds whatever the
// image format frames the blocks with.
//
// A bag is built under BAG.partial beside BAG and renamed to BAG when it is
// whole, so a directory named BAG is always a complete bag.
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/args.h"
#include "lib/options.h"
#include "lib/shell_word.h"
#include "lib/status.h"
#include "reelbag/bagit.h"
#include "reelbag/capture.h"
#include "reelbag/check.h"
#include "reelbag/digest.h"
#include "tape/limits.h"  // max_blksize: the largest block the tools accept
#include "lib/progress.h"
#include "tape/tape.h"

namespace {

struct options {
  bool check = false;
  bool resume = false;
  const char *shaping_given = nullptr;  // the first option given that shapes a bag: --resume takes them from the journal
  capture::shaping shape;               // -b, -r, --skip-bad-stretch, --files, --keep-source, --info
  bool threads = true;
  bool fixed_block = false;    // --fixed-block
  bool stop_on_alert = false;  // --stop-on-alert
  std::string command;  // the command line, for the log
};

void print_help() {
  // clang-format off
  std::printf(
      "Usage: reelbag [--files] [--keep-source] [-b SIZE] [-r N] [--skip-bad-stretch]\n"
      "               [--fixed-block] [--stop-on-alert] [--info 'LABEL: VALUE']... TAPE BAG\n"
      "       reelbag --resume [--one-thread] [--fixed-block] [--stop-on-alert] BAG\n"
      "       reelbag --check BAG\n"
      "Read TAPE, a drive or a tape image, once, from where it stands to the end of\n"
      "its recorded data, and write the BagIt bag BAG: the tape's image in data/,\n"
      "manifests of SHA-256 and SHA-512, the tape's map (tape-map.json), a log of\n"
      "the capture (capture.log) and its facts in bag-info.txt, with the size, format\n"
      "and digests of the source as received.  Bad blocks are kept in the image as\n"
      "bad records.  The bag is written as BAG.partial and renamed to BAG when it is\n"
      "complete and its own check passes; BAG must not exist.  A capture that is cut\n"
      "off (a signal, a power cut, a full disc) goes on where it stopped with --resume.\n"
      "\n"
      "  -b SIZE        bytes asked for by each read, 1 to %d (default %d)\n"
      "  --files        every tape file as a disc file in data/ as well (file_N)\n"
      "  --keep-source  the source file or pipe itself in data/ as well, as received\n"
      "                 (data/source and the extensions of its format)\n"
      "  -r N           on a drive, read a bad block again up to N times (0 to 1000,\n"
      "                 default 0), each try in the log\n"
      "  --skip-bad-stretch\n"
      "                 after 11 failed reads in a row, go on at the next file; the\n"
      "                 file cut short is in the log\n"
      "  --fixed-block  read a drive in the block-size mode it is set to (by default\n"
      "                 it reads variable blocks for the capture and is set back)\n"
      "  --stop-on-alert\n"
      "                 end the reading at a file mark where a drive raises a\n"
      "                 TapeAlert flag of media, read failure, cleaning or hardware\n"
      "  --info 'LABEL: VALUE'\n"
      "                 a field of bag-info.txt (External-Identifier, Contact-Name,\n"
      "                 External-Description, ...); may be given again\n"
      "  --one-thread   hash in the reading thread (by default on threads of their own)\n"
      "  --resume       go on with the capture of BAG that was cut off, from the tape\n"
      "                 file after the last one BAG.partial holds whole, with the tape\n"
      "                 and the options it began with (a drive rewound to its load\n"
      "                 point: the files taken are spaced over and checked)\n"
      "  --check        validate the bag BAG instead: every manifest entry present\n"
      "                 with its digest, nothing unlisted in data/, Payload-Oxum, the\n"
      "                 tag manifests, and the image against the stored map\n"
      "  --help         print this help and exit\n"
      "  --version      print the version and exit\n"
      "\n"
      "Exit status of a capture: 0 complete, 1 usage or nothing written, 2 complete\n"
      "with bad blocks, 3 complete but the reading stopped before the end of the data,\n"
      "4 no bag (the capture failed or was interrupted, or stopped at damage or at a\n"
      "block longer than SIZE; BAG.partial is left).  Of --resume: those of a capture,\n"
      "and 1 when it cannot go on (nothing is changed then).\n"
      "Of --check: 0 valid, 1 invalid (each finding on standard error), 2 not a bag.\n",
      max_blksize, max_blksize);
  // clang-format on
}

// The labels reelbag writes itself: --info may not give them.
constexpr const char *own_labels[] = {"Bagging-Date", "Payload-Oxum", "Bag-Software-Agent", "Bag-Size"};

// --info 'LABEL: VALUE': 0, -1 when it is not that on one line, -2 for a
// field reelbag writes itself, -3 for a label no BagIt reader takes.  The
// value is written as bag-info.txt writes every value (bytes that are no
// UTF-8 escaped).
int info_arg(const char *s, options &o) {
  const char *colon = std::strchr(s, ':');
  if (!colon) return -1;
  std::string label(s, colon), value(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
  if (label.empty() || (value + label).find_first_of("\r\n") != std::string::npos) return -1;
  if (!bag::label_ok(label)) return -3;
  for (const char *own : own_labels)
    if (strcasecmp(own, label.c_str()) == 0) return -2;
  if (label.compare(0, 8, "Capture-") == 0 || label.compare(0, 5, "Tape-") == 0) return -2;
  o.shape.info.emplace_back(label, value);
  return 0;
}

// The last component of a path stripped of trailing slashes, and where the
// partial bag goes beside it.
std::string strip_slashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// ---------------------------------------------------------------------------
// --check

int check_main(const std::string &dir) {
  const check::report r = check::run(dir);
  for (const auto &n : r.notes) std::fprintf(stderr, "reelbag: %s: %s\n", dir.c_str(), n.c_str());
  const auto &findings = r.findings;
  if (r.verdict == bag::not_a_bag) {
    for (const auto &f : findings) std::fprintf(stderr, "reelbag: %s: not a bag: %s\n", dir.c_str(), f.c_str());
    return status_not_a_bag;
  }
  for (const auto &f : findings) std::fprintf(stderr, "reelbag: %s: %s\n", dir.c_str(), f.c_str());
  if (!findings.empty()) {
    std::fprintf(stderr, "reelbag: %s: invalid: %zu finding%s\n", dir.c_str(), findings.size(),
                 findings.size() == 1 ? "" : "s");
    return status_invalid;
  }
  std::printf("%s: valid\n", dir.c_str());
  return std::fflush(stdout) == 0 ? status_valid : status_invalid;
}

}  // namespace

int main(int argc, char **argv) {
  // SIGUSR1 asks for the status line, in a capture and in a check alike.
  if (progress_setup("reelbag:") != 0) {
    std::fprintf(stderr, "reelbag: signal handlers: %s\n", std::strerror(errno));
    return status_usage;
  }
  options o;
  for (int i = 0; i < argc; ++i) o.command += (i ? " " : "") + shell_word(argv[i], shell_also_plain);
  const cli::program prog{"reelbag", print_help};
  enum { opt_files = 256, opt_info, opt_check, opt_one_thread, opt_skip, opt_keep, opt_resume, opt_fixed, opt_stop_alert };
  // clang-format off
  static const struct option longs[] = {
      {"files", no_argument, nullptr, opt_files},
      {"keep-source", no_argument, nullptr, opt_keep},
      {"info", required_argument, nullptr, opt_info},
      {"check", no_argument, nullptr, opt_check},
      {"resume", no_argument, nullptr, opt_resume},
      {"one-thread", no_argument, nullptr, opt_one_thread},
      {"skip-bad-stretch", no_argument, nullptr, opt_skip},
      {"fixed-block", no_argument, nullptr, opt_fixed},
      {"stop-on-alert", no_argument, nullptr, opt_stop_alert},
      cli::help_option,
      cli::version_option,
      {nullptr, 0, nullptr, 0},
  };
  // clang-format on
  for (int c; (c = cli::next_option(argc, argv, ":b:r:", longs)) != -1;) {
    if (!o.shaping_given && (c == 'b' || c == 'r' || c == opt_skip || c == opt_files || c == opt_keep || c == opt_info))
      o.shaping_given = argv[optind - 1];
    switch (c) {
      case 'b':
        if (cli::read_size_option(prog, optarg, o.shape.read_size) < 0) return cli::usage_error(prog);
        break;
      case 'r':
        if (cli::rereads_option(prog, optarg, o.shape.retry.rereads) < 0) return cli::usage_error(prog);
        break;
      case opt_skip: o.shape.retry.skip_bad_stretch = true; break;
      case opt_files: o.shape.files = true; break;
      case opt_keep: o.shape.keep_source = true; break;
      case opt_info: {
        int r = info_arg(optarg, o);
        if (r == -2) {
          std::fprintf(stderr, "reelbag: --info %s: reelbag writes that field itself\n", optarg);
          return cli::usage_error(prog);
        }
        if (r == -3) {
          std::fprintf(stderr,
                       "reelbag: --info %s: a label is UTF-8 text without control characters, without "
                       "white space at either end\n",
                       optarg);
          return cli::usage_error(prog);
        }
        if (r < 0) {
          std::fprintf(stderr, "reelbag: --info %s: not 'LABEL: VALUE' on one line\n", optarg);
          return cli::usage_error(prog);
        }
        break;
      }
      case opt_check: o.check = true; break;
      case opt_resume: o.resume = true; break;
      case opt_one_thread: o.threads = false; break;
      case opt_fixed: o.fixed_block = true; break;
      case opt_stop_alert: o.stop_on_alert = true; break;
      default: return cli::option_end(prog, c, argv);
    }
  }
  const int operands = argc - optind;
  if (o.check && o.resume) {
    std::fprintf(stderr, "reelbag: --check and --resume do not go together\n");
    return cli::usage_error(prog);
  }
  if (o.resume) {
    if (o.shaping_given) {
      std::fprintf(stderr, "reelbag: --resume takes the options of the capture from its journal, not %s\n",
                   o.shaping_given);
      return cli::usage_error(prog);
    }
    if (operands != 1) {
      std::fprintf(stderr, "reelbag: --resume takes one bag\n");
      return cli::usage_error(prog);
    }
    capture::resume_request rr;
    rr.bag = strip_slashes(argv[optind]);
    rr.threads = o.threads;
    rr.fixed_block = o.fixed_block;
    rr.stop_on_alert = o.stop_on_alert;
    rr.command = o.command;
    return capture::resume(rr);
  }
  if (o.check) {
    if (operands != 1) {
      std::fprintf(stderr, "reelbag: --check takes one bag\n");
      return cli::usage_error(prog);
    }
    return check_main(strip_slashes(argv[optind]));
  }
  if (operands != 2) {
    std::fprintf(stderr, operands < 2 ? "reelbag: a tape and a bag are needed\n" : "reelbag: too many operands\n");
    return cli::usage_error(prog);
  }
  capture::request rq;
  rq.tape = argv[optind];
  rq.bag = strip_slashes(argv[optind + 1]);
  rq.shape = o.shape;
  rq.threads = o.threads;
  rq.fixed_block = o.fixed_block;
  rq.stop_on_alert = o.stop_on_alert;
  rq.command = o.command;
  return capture::run(rq);
}
