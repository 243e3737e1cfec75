// reelcmp: compares two tapes file by file and block by block, as cmp
// compares two files: the block sizes, the bytes, the bad blocks and the
// file marks.  Both tapes are walked at once, forward from where they stand,
// and nothing is kept of either beyond the block in hand.
//
// Two bad blocks in the same place are alike: their bytes are not to be
// trusted on either side.  Each tape is read to the end of its recorded
// data, past two marks in a row when more follows them, so that data a copy
// left out after them is a difference too.  How the data ends (two marks,
// an end-of-medium word, the physical end) counts as a difference only with
// --ending.
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/args.h"
#include "lib/options.h"
#include "lib/progress.h"
#include "lib/status.h"
#include "tape/formats.h"
#include "tape/limits.h"  // max_blksize: the largest block the tools accept
#include "tape/signals.h"
#include "walk/drive_run.h"
#include "walk/walk.h"

namespace {

struct options {
  bool list = false;    // -l: every differing block
  bool ending = false;  // --ending: how the data ends is compared too
  bool all = true;      // past two marks in a row to the end of the recorded data; --stop-at-marks: not
  bool fixed_block = false;  // a drive is read in the block-size mode it is in
  size_t read_size = max_blksize;
};

// What a walk gives next, for the comparison.
struct item {
  enum kind_t { block, bad, mark, end } kind = end;
  int64_t length = 0;  // block: its bytes; bad: bytes recovered, -1 not known
  const unsigned char *data = nullptr;
};

// One of the two tapes being walked.
struct side {
  const char *name = nullptr;
  int fd = -1;
  walker w;
  item cur;
  bool stopped = false;                    // --stop-at-marks: the walk ended at a stop point, as reeldump ends
  std::string why;                         // the tape layer's reason of a failed read (a compressed image's fault)
  int64_t files = 0, blocks = 0, bad = 0;  // read so far
  int64_t bytes = 0;
};

// The comparison as it goes.
struct comparison {
  int64_t file = 0;    // the file compared, from the first tape's start
  int64_t block = 0;   // the block of that file
  int64_t offset = 0;  // bytes of the file before that block, on the first tape
  bool file_differs = false;
  int64_t files = 0;      // files compared
  int64_t positions = 0;  // block places compared
  int64_t files_differ = 0, blocks_differ = 0;
};

void print_help() {
  // clang-format off
  std::printf(
      "Usage: reelcmp [-l] [--stop-at-marks] [--ending] [-b SIZE] [--fixed-block] TAPE1 TAPE2\n"
      "Compare two tapes, drives or tape images, file by file and block by block:\n"
      "the block sizes, the bytes, the bad blocks and the file marks.  For each file\n"
      "that differs the first difference is printed:\n"
      "  TAPE1 TAPE2 differ: file F, block B, byte offset O: sizes S1 and S2\n"
      "where O counts the file's bytes before the first byte that differs and a size\n"
      "is a number of bytes, \"bad\", \"mark\" (the file ends there) or \"end\" (the\n"
      "data ends there); then a summary line.  Both tapes are read from where they\n"
      "stand, never rewound, to the end of their recorded data, past two file marks\n"
      "in a row when more follows them.\n"
      "\n"
      "  -l         list every differing block instead: FILE BLOCK OFFSET S1 S2\n"
      "  --stop-at-marks\n"
      "             a tape ends at two file marks in a row, as reeldump and reelcopy\n"
      "             end it without -E (-E, the default, is accepted)\n"
      "  --ending   how the data ends (two marks, an end-of-medium word, the end of\n"
      "             the recorded data) is a difference too\n"
      "  -b SIZE    bytes asked for by each read, 1 to %d (default %d)\n"
      "  --fixed-block  read a drive in the block-size mode it is set to, in\n"
      "             place of variable blocks for the run\n"
      "  --help     print this help and exit\n"
      "  --version  print the version and exit\n"
      "\n"
      "Exit status: 0 the tapes are the same, 1 they differ, 2 trouble (usage, a\n"
      "tape that cannot be opened or read to the end of its data).\n",
      max_blksize, max_blksize);
  // clang-format on
}

// The next item of a tape; the events that are no block, bad block or mark
// are said on standard error where they matter.
void advance(side &s, const options &o) {
  if (s.cur.kind == item::end && (s.w.over || s.stopped)) return;
  walk_event ev;
  while (walk_next(s.w, ev)) {
    switch (ev.kind) {
      case walk_event::block:
        ++s.blocks;
        s.bytes += ev.length;
        s.cur = {item::block, ev.length, ev.data};
        return;
      case walk_event::bad:
        ++s.blocks;
        ++s.bad;
        s.cur = {item::bad, ev.length, nullptr};
        return;
      case walk_event::file_end:
        ++s.files;
        s.cur = {item::mark, 0, nullptr};
        return;
      case walk_event::stop_point:
        // The second of two marks in a row, with data after them: where
        // reeldump and reelcopy end the data without -E, and so does this
        // tape with --stop-at-marks.  Otherwise the mark's file_end follows.
        if (o.all) break;
        // Its data ends here: a compressed image's stream is checked to its
        // end first, since a fault anywhere in it may have changed the blocks
        // read before.
        if (tape_check_stream(s.w.fd) < 0) {
          s.w.end.kind = walk_ending::failed;
          s.w.end.file = ev.fileno;
          s.w.end.error = errno;
          if (const char *r = tape_reason()) s.why = r;
        } else {
          s.stopped = true;
        }
        s.cur = {item::end, 0, nullptr};
        return;
      case walk_event::skipped:
        progress_clear();
        std::fprintf(stderr, "reelcmp: %s: the rest of file %" PRId64 " from block %" PRId64 " was spaced over\n",
                     s.name, ev.fileno, ev.blkno);
        break;
      case walk_event::reread: break;
      case walk_event::end:
        if (const char *r = s.w.end.kind == walk_ending::failed ? tape_reason() : nullptr) s.why = r;
        s.cur = {item::end, 0, nullptr};
        return;
    }
  }
  s.cur = {item::end, 0, nullptr};
}

std::string size_word(const item &it) {
  switch (it.kind) {
    case item::block: return std::to_string(it.length);
    case item::bad: return "bad";
    case item::mark: return "mark";
    case item::end: return "end";
  }
  return {};
}

// One block place differs: where, and the sizes on both sides.
void block_differs(comparison &c, const options &o, const side &a, const side &b, int64_t at) {
  ++c.blocks_differ;
  if (o.list || !c.file_differs) progress_clear();  // the line gives way to the comparison's
  if (o.list) {
    std::printf("%" PRId64 " %" PRId64 " %" PRId64 " %s %s\n", c.file, c.block, at, size_word(a.cur).c_str(),
                size_word(b.cur).c_str());
  } else if (!c.file_differs) {
    std::printf("%s %s differ: file %" PRId64 ", block %" PRId64 ", byte offset %" PRId64 ": sizes %s and %s\n", a.name,
                b.name, c.file, c.block, at, size_word(a.cur).c_str(), size_word(b.cur).c_str());
  }
  c.file_differs = true;
}

// Compares the two items in hand, both blocks or bad blocks.
void compare_blocks(comparison &c, const options &o, const side &a, const side &b) {
  const item &x = a.cur, &y = b.cur;
  if (x.kind == item::bad && y.kind == item::bad) return;
  if (x.kind != y.kind) {
    block_differs(c, o, a, b, c.offset);
    return;
  }
  const size_t common = static_cast<size_t>(std::min(x.length, y.length));
  size_t i = 0;
  if (std::memcmp(x.data, y.data, common) != 0)
    while (x.data[i] == y.data[i]) ++i;
  else i = common;
  if (i < common || x.length != y.length) block_differs(c, o, a, b, c.offset + static_cast<int64_t>(i));
}

void end_file(comparison &c) {
  ++c.files;
  if (c.file_differs) ++c.files_differ;
  c.file_differs = false;
  ++c.file;
  c.block = 0;
  c.offset = 0;
}

// How a tape's data ended, in words.
std::string ending_text(const side &s) {
  if (s.stopped) return "two file marks";
  return walk_complete(s.w.end) ? walk_ending_text(s.w.end, ending_for::comparison) : "no end";
}

// Why a tape could not be read to its end, or "" when it was.
std::string trouble_of(const side &s) {
  if (s.stopped || walk_complete(s.w.end)) return {};
  std::string why = walk_ending_text(s.w.end, ending_for::comparison);
  if (s.w.end.kind == walk_ending::failed && !s.why.empty()) why += " (" + s.why + ")";
  return why;
}

// The status line: where the comparison stands, in the first tape.
void note_progress(const side &a, const comparison &c) {
  progress_counts p;
  p.file = c.file;
  p.file_blocks = static_cast<uint64_t>(c.block);
  p.file_bytes = static_cast<uint64_t>(c.offset);
  p.blocks = static_cast<uint64_t>(a.blocks);
  p.bytes = static_cast<uint64_t>(a.bytes);
  if (progress_due()) p.offset = progress_image_offset(a.fd);
  progress_note(p);
}

// Walks both tapes at once to the end of both.
void compare(side &a, side &b, const options &o, comparison &c) {
  advance(a, o);
  advance(b, o);
  for (;;) {
    note_progress(a, c);
    const bool xa = a.cur.kind == item::block || a.cur.kind == item::bad;
    const bool xb = b.cur.kind == item::block || b.cur.kind == item::bad;
    if (xa && xb) {
      ++c.positions;
      compare_blocks(c, o, a, b);
      if (a.cur.kind == item::block) c.offset += a.cur.length;
      ++c.block;
      advance(a, o);
      advance(b, o);
      continue;
    }
    if (xa || xb) {
      // One file goes on where the other ended: each block more differs.
      ++c.positions;
      block_differs(c, o, a, b, c.offset);
      side &more = xa ? a : b;
      if (more.cur.kind == item::block && xa) c.offset += more.cur.length;
      ++c.block;
      advance(more, o);
      continue;
    }
    // Both at a mark or at the end.
    if (a.cur.kind == item::mark && b.cur.kind == item::mark) {
      end_file(c);
      advance(a, o);
      advance(b, o);
      continue;
    }
    if (a.cur.kind == item::end && b.cur.kind == item::end) {
      if (c.block > 0 || c.file_differs) end_file(c);
      return;
    }
    // One file closed by a mark, the other by the end of the data: the
    // file is complete on both; what follows the mark is more.
    end_file(c);
    side &marked = a.cur.kind == item::mark ? a : b;
    advance(marked, o);
    if (marked.cur.kind == item::end) return;
  }
}

int open_side(side &s, const options &o) {
  s.fd = tape_open(s.name, O_RDONLY);
  if (s.fd < 0) {
    walk_refusal("reelcmp:", s.name, false, errno);
    return -1;
  }
  if (walk_drive_open(s.fd, "reelcmp:", s.name, o.fixed_block) < 0) return -1;
  walk_opts wo;
  wo.read_size = o.read_size;
  wo.reading = walk_bytes;
  wo.tag = "reelcmp:";
  wo.name = s.name;
  if (walk_start(s.w, s.fd, wo) < 0) {
    walk_refusal("reelcmp:", s.name, true, errno);
    return -1;
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  // The termination signals set a drive's block size back on the way out.
  if (progress_setup("reelcmp:") != 0 || tape_signals_setup() != 0) {
    std::fprintf(stderr, "reelcmp: signal handlers: %s\n", std::strerror(errno));
    return status_trouble;
  }
  options o;
  const cli::program prog{"reelcmp", print_help, status_trouble};
  enum { opt_ending = 256, opt_stop, opt_fixed };
  static const struct option longs[] = {
      {"ending", no_argument, nullptr, opt_ending},
      {"stop-at-marks", no_argument, nullptr, opt_stop},
      {"fixed-block", no_argument, nullptr, opt_fixed},
      cli::help_option,
      cli::version_option,
      {nullptr, 0, nullptr, 0},
  };
  for (int c; (c = cli::next_option(argc, argv, ":b:lE", longs)) != -1;) {
    switch (c) {
      case 'b':
        if (cli::read_size_option(prog, optarg, o.read_size) < 0) return cli::usage_error(prog);
        break;
      case 'l': o.list = true; break;
      case 'E': break;  // the whole recorded data is compared anyway
      case opt_stop: o.all = false; break;
      case opt_ending: o.ending = true; break;
      case opt_fixed: o.fixed_block = true; break;
      default: return cli::option_end(prog, c, argv);
    }
  }
  if (argc - optind != 2) {
    std::fprintf(stderr, argc - optind < 2 ? "reelcmp: two tapes are needed\n" : "reelcmp: too many operands\n");
    return cli::usage_error(prog);
  }
  side a, b;
  a.name = argv[optind];
  b.name = argv[optind + 1];
  if (open_side(a, o) < 0 || open_side(b, o) < 0) return status_trouble;
  progress_size(progress_image_size(a.fd));
  comparison c;
  c.file = a.w.start_file;
  compare(a, b, o, c);
  progress_end();
  // Both were only read: their close has nothing to lose.
  (void)tape_close(a.fd);
  (void)tape_close(b.fd);
  drive_facts f;
  for (const side *s : {&a, &b}) (void)walk_drive_closed("reelcmp:", s->name, &f);  // said; the facts are not kept

  int status = c.files_differ > 0 ? status_differ : status_same;
  const std::string ea = ending_text(a), eb = ending_text(b);
  // A tape not read to its end has no ending to compare: its trouble is the news.
  const bool both_read = trouble_of(a).empty() && trouble_of(b).empty();
  const bool ends_differ = both_read && ea != eb;
  if (ends_differ && o.ending) {
    std::printf("%s %s differ: the data ends: %s and %s\n", a.name, b.name, ea.c_str(), eb.c_str());
    status = status_differ;
  }
  std::printf("summary: %" PRId64 " of %" PRId64 " files differ, %" PRId64 " of %" PRId64 " blocks\n", c.files_differ,
              c.files, c.blocks_differ, c.positions);
  if (ends_differ && !o.ending) {
    std::fprintf(stderr, "reelcmp: the data ends differently (%s and %s): --ending counts it\n", ea.c_str(),
                 eb.c_str());
  }
  for (const side *s : {&a, &b}) {
    std::string why = trouble_of(*s);
    if (!why.empty()) {
      std::fprintf(stderr, "reelcmp: %s: not read to the end of its data: %s\n", s->name, why.c_str());
      status = status_trouble;
    }
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "reelcmp: cannot write the comparison: %s\n", std::strerror(errno));
    return status_trouble;
  }
  return status;
}
