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
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/tcore.h"  // max_blksize: the largest block the tools accept
#include "tape/retry.h"
#include "tape/tape.h"
#include "walk/walk.h"

namespace {

// Exit statuses.
enum : int {
  S_OK = 0,       // OUT written, no bad block left
  S_USAGE = 1,    // usage, open, output failures: no OUT
  S_BAD = 2,      // OUT written, bad blocks remain
  S_STOPPED = 3,  // IMAGE cannot be read whole: no OUT
};

// Tries at a bad block: a count the user can wait for, as the other tools
// take it.
constexpr int most_rereads = 1000;

struct options {
  int rereads = 0;
  size_t read_size = max_blksize;
  const char *out = nullptr;
};

// A block of a capture, as the layouts are compared.
struct layout_block {
  bool bad = false;
  int64_t size = 0;  // good: its bytes; bad: the bytes recovered, -1 not known
};

struct layout_file {
  std::vector<layout_block> blocks;
  bool closed = false;  // a file mark ends it
};

struct layout {
  std::vector<layout_file> files{1};
  walk_ending end;
};

// A bad block of IMAGE and what became of it.
struct rescued {
  int64_t file = 0, block = 0;
  int tries = 0;
  enum outcome_t { bad, recovered, mismatch, not_reached } outcome = bad;
  std::string data;  // recovered: the block's bytes
};

const char *outcome_name(rescued::outcome_t o) {
  switch (o) {
    case rescued::recovered: return "recovered";
    case rescued::mismatch: return "layout differs";
    case rescued::not_reached: return "not reached";
    default: return "bad";
  }
}

int usage_error() {
  std::fprintf(stderr, "Try 'reelrescue --help' for more information.\n");
  return S_USAGE;
}

void print_help() {
  std::printf(
      "Usage: reelrescue [-r N] [-b SIZE] -o OUT IMAGE TAPE\n"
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
      "  -r N       on a drive, tries at each bad block, 0 to %d (default 0)\n"
      "  -b SIZE    bytes asked for by each read, 1 to %d (default %d)\n"
      "  --help     print this help and exit\n"
      "  --version  print the version and exit\n"
      "\n"
      "Ends with a table of IMAGE's bad blocks (file, block, tries, outcome).\n"
      "Exit status: 0 when no bad block remains in OUT, 2 when some remain, 1 for\n"
      "usage, open and output failures, 3 when IMAGE cannot be read whole (no OUT\n"
      "then).\n",
      most_rereads, max_blksize, max_blksize);
}

// Numbers of the command line: the whole argument, within [lo, hi].
int number_arg(const char *s, long long lo, long long hi, long long &v) {
  char *end = nullptr;
  errno = 0;
  v = std::strtoll(s, &end, 10);
  return errno != 0 || end == s || *end != '\0' || v < lo || v > hi ? -1 : 0;
}

// How a walk that did not reach the end of the data ended, for a reason.
std::string walk_stop_text(const walk_ending &e) {
  char t[160];
  switch (e.kind) {
    case walk_ending::damage:
      std::snprintf(t, sizeof t, "damage at byte %" PRId64 " (file %" PRId64 ")", e.offset, e.file);
      break;
    case walk_ending::too_long:
      std::snprintf(t, sizeof t, "a block longer than the read size in file %" PRId64, e.file);
      break;
    case walk_ending::position:
      std::snprintf(t, sizeof t, "the mark after file %" PRId64 " cannot be passed: %s", e.file,
                    std::strerror(e.error));
      break;
    case walk_ending::errors:
      std::snprintf(t, sizeof t, "%d failed reads in a row in file %" PRId64, errors_survived + 1, e.file);
      break;
    default: std::snprintf(t, sizeof t, "a read in file %" PRId64 " failed: %s", e.file, std::strerror(e.error)); break;
  }
  return t;
}

walk_opts capture_walk(const options &o, walk_reading_t reading) {
  walk_opts wo;
  wo.read_size = o.read_size;
  wo.reading = reading;
  wo.every_bad_record = true;  // a capture's bad records are what it holds
  return wo;
}

// The layout of a capture, walked from where it stands (the load point of
// an image just opened).  Returns 0, or -1 with errno when it is no tape.
int read_layout(int fd, const options &o, layout &lay) {
  walker w;
  if (walk_start(w, fd, capture_walk(o, walk_sizes)) < 0) return -1;
  walk_event ev;
  while (walk_next(w, ev)) {
    switch (ev.kind) {
      case walk_event::block: lay.files.back().blocks.push_back({false, ev.length}); break;
      case walk_event::bad: lay.files.back().blocks.push_back({true, ev.length}); break;
      case walk_event::file_end:
        lay.files.back().closed = true;
        lay.files.emplace_back();
        break;
      default: break;
    }
  }
  lay.end = w.end;
  return 0;
}

// Whether TAPE's file f has IMAGE's layout; the reason when not.
bool same_layout(const layout &img, const layout &tape, size_t f, std::string &why) {
  char t[200];
  const layout_file &a = img.files[f];
  if (f >= tape.files.size()) {
    std::snprintf(t, sizeof t, "file %zu is not on TAPE, which holds %zu files", f, tape.files.size());
    why = t;
    return false;
  }
  const layout_file &b = tape.files[f];
  if (f + 1 == tape.files.size() && !walk_complete(tape.end)) {
    why = "TAPE cannot be read past file " + std::to_string(f) + ": " + walk_stop_text(tape.end);
    return false;
  }
  if (a.blocks.size() != b.blocks.size()) {
    std::snprintf(t, sizeof t, "file %zu holds %zu blocks on IMAGE, %zu on TAPE", f, a.blocks.size(), b.blocks.size());
    why = t;
    return false;
  }
  for (size_t i = 0; i < a.blocks.size(); ++i) {
    if (a.blocks[i].bad || b.blocks[i].bad || a.blocks[i].size == b.blocks[i].size) continue;
    std::snprintf(t, sizeof t, "file %zu block %zu is %" PRId64 " bytes on IMAGE, %" PRId64 " on TAPE", f, i,
                  a.blocks[i].size, b.blocks[i].size);
    why = t;
    return false;
  }
  return true;
}

// The bad blocks of IMAGE, in tape order.
std::vector<rescued> bad_blocks_of(const layout &img) {
  std::vector<rescued> list;
  for (size_t f = 0; f < img.files.size(); ++f)
    for (size_t b = 0; b < img.files[f].blocks.size(); ++b)
      if (img.files[f].blocks[b].bad) {
        rescued r;
        r.file = static_cast<int64_t>(f);
        r.block = static_cast<int64_t>(b);
        list.push_back(r);
      }
  return list;
}

void tell_mismatch(const char *tape, int64_t file, const std::string &why) {
  std::fprintf(stderr, "reelrescue: %s: file %" PRId64 " taken from IMAGE alone: %s\n", tape, file, why.c_str());
}

// ---------------------------------------------------------------------------
// TAPE on a drive: the bad blocks read again, everything else spaced over.

class drive_pass {
 public:
  drive_pass(int fd, const char *name, const options &o, const layout &img)
      : fd_(fd), name_(name), img_(img), buf_(o.read_size) {}

  // Looks for each of the bad blocks, in tape order.
  void run(std::vector<rescued> &list) {
    for (size_t i = 0; i < list.size();) {
      size_t j = i;
      while (j < list.size() && list[j].file == list[i].file) ++j;
      one_file(list, i, j);
      i = j;
    }
  }

 private:
  // The file the drive stands in, as its status tells it.
  int64_t status_file() {
    struct mtget st {};
    return tape_ioctl(fd_, MTIOCGET, &st) == 0 ? st.mt_fileno : -1;
  }

  // The drive stands at the start of file f, or the drive is lost.
  bool to_file(int64_t f) {
    if (f > file_ && tape_op(fd_, MTFSF, static_cast<int>(f - file_)) < 0) {
      lose("it cannot be spaced to file " + std::to_string(f) + ": " + std::strerror(errno));
      return false;
    }
    if (f > file_ && status_file() != f) {
      // Spacing stops at the end of the data, where the layer takes it for
      // done.
      lose("it holds fewer files than IMAGE: file " + std::to_string(f) + " is not there");
      return false;
    }
    if (f > file_) block_ = 0;
    file_ = f;
    return true;
  }

  // Forward over n blocks of the current file; false when a mark or the end
  // came first: then the drive stands at the start of the next file.
  bool over_blocks(int64_t n) {
    if (n <= 0) return true;
    if (tape_op(fd_, MTFSR, static_cast<int>(n)) == 0) {
      block_ += n;
      return true;
    }
    after_mark();
    return false;
  }

  // Spacing met a mark and crossed it, or met the end of the data.
  void after_mark() {
    if (status_file() == file_ + 1) {
      ++file_;
      block_ = 0;
    } else {
      lose("the position after file " + std::to_string(file_) + " is not known");
    }
  }

  // Where the drive stands is no longer known: no further block is looked
  // for, which is told when one is left for it.
  void lose(const std::string &why) {
    if (lost_) return;
    lost_ = true;
    lost_why_ = why;
  }
  void tell_lost() {
    if (told_lost_) return;
    told_lost_ = true;
    std::fprintf(stderr, "reelrescue: %s: no further bad block is looked for: %s\n", name_, lost_why_.c_str());
  }

  // The bad blocks list[i..j) of one file: each read again where it stands,
  // then the rest of the file spaced over to check its length.  A file whose
  // layout differs keeps none of what was read of it.
  void one_file(std::vector<rescued> &list, size_t i, size_t j) {
    const int64_t f = list[i].file;
    const int64_t blocks = static_cast<int64_t>(img_.files[static_cast<size_t>(f)].blocks.size());
    for (size_t k = i; k < j; ++k) list[k].outcome = rescued::not_reached;
    if (!lost_) (void)to_file(f);  // a failure loses the drive
    if (lost_) {
      tell_lost();
      return;
    }
    std::string why;
    for (size_t k = i; k < j && why.empty(); ++k) {
      rescued &r = list[k];
      if (!over_blocks(r.block - block_)) {
        why = "the file ends before block " + std::to_string(r.block) + ", where IMAGE has " + std::to_string(blocks) +
              " blocks";
        break;
      }
      read_bad(r, why);
    }
    if (why.empty() && !lost_) check_length(blocks, why);
    if (!why.empty()) {
      for (size_t k = i; k < j; ++k) {
        list[k].outcome = rescued::mismatch;
        list[k].data.clear();
      }
      tell_mismatch(name_, f, why);
      if (!lost_ && file_ == f && tape_op(fd_, MTFSF, 1) == 0) {
        file_ = f + 1;
        block_ = 0;
      } else if (file_ == f) {
        lose("it cannot be spaced past file " + std::to_string(f));
      }
    }
  }

  // The drive stands before the bad block r: read it, with the tries.
  void read_bad(rescued &r, std::string &why) {
    const ssize_t n = tape_read(fd_, buf_.data(), buf_.size());
    const int err = errno;
    tape_met met;
    if (tape_last(fd_, &met) != 0) met.kind = n > 0 ? tape_met::block : tape_met::failed;
    r.tries = met.tries;
    if (n > 0) {
      r.outcome = rescued::recovered;
      r.data.assign(reinterpret_cast<const char *>(buf_.data()), static_cast<size_t>(n));
      ++block_;
      return;
    }
    if (n == 0) {
      why = std::string(met.kind == tape_met::mark ? "a file mark" : "the end of the data") + " stands at block " +
            std::to_string(r.block) + ", a bad block on IMAGE";
      if (met.kind != tape_met::mark) lose("the data ends in file " + std::to_string(r.file));
      return;
    }
    r.outcome = rescued::bad;
    if (met.kind == tape_met::bad) {
      ++block_;
    } else if (met.kind != tape_met::too_long) {
      lose(std::string("a read failed: ") + std::strerror(err));
    }
  }

  // After the last bad block of file f: the rest of the file is spaced over,
  // and a mark (or the end of the data) must follow right after.
  void check_length(int64_t blocks, std::string &why) {
    if (!over_blocks(blocks - block_)) {
      why = "it holds fewer blocks than IMAGE's " + std::to_string(blocks);
      return;
    }
    if (tape_op(fd_, MTFSR, 1) == 0) {
      why = "it holds more blocks than IMAGE's " + std::to_string(blocks);
      ++block_;
      return;
    }
    after_mark();
  }

  int fd_;
  const char *name_;
  const layout &img_;
  std::vector<unsigned char> buf_;
  int64_t file_ = 0, block_ = 0;  // where the drive stands, from the load point
  bool lost_ = false;             // where it stands is not known any more
  std::string lost_why_;          // why, told when a bad block is left for it
  bool told_lost_ = false;
};

// ---------------------------------------------------------------------------
// Writing OUT: IMAGE walked again with its bytes, each bad record replaced
// by what TAPE gave for it.

// TAPE as a capture, walked along with IMAGE.
struct capture_cursor {
  walker w;
  walk_event ev;
  bool have = false;
  bool done = false;
};

// The block or bad block TAPE holds at (file, block), or nullptr; the cursor
// moves forward to it and no further.
const walk_event *capture_at(capture_cursor &c, int64_t file, int64_t block) {
  for (;;) {
    if (!c.have) {
      if (c.done || !walk_next(c.w, c.ev)) {
        c.done = true;
        return nullptr;
      }
      c.have = true;
    }
    const walk_event &e = c.ev;
    if (e.kind == walk_event::end) {
      c.done = true;
      return nullptr;
    }
    if (e.kind != walk_event::block && e.kind != walk_event::bad) {
      c.have = false;
      continue;
    }
    if (e.fileno > file || (e.fileno == file && e.blkno > block)) return nullptr;
    c.have = false;
    if (e.fileno == file && e.blkno == block) return &e;
  }
}

struct writer {
  int out = -1;
  const char *path = "";
  bool failed = false;

  void block(const void *p, size_t n) {
    if (!failed && tape_write(out, p, n) != static_cast<ssize_t>(n)) fail("a write");
  }
  void bad(const void *p, size_t n) {
    if (!failed && tape_write_bad(out, p, n) != static_cast<ssize_t>(n)) fail("a write of a bad record");
  }
  void mark() {
    if (!failed && tape_op(out, MTWEOF, 1) != 0) fail("a write of a file mark");
  }
  void fail(const char *what) {
    std::fprintf(stderr, "reelrescue: %s: %s failed: %s\n", path, what, std::strerror(errno));
    failed = true;
  }
};

// Writes OUT from IMAGE and what was rescued; with a capture for TAPE, its
// blocks are compared as they come.  Returns the conflicts named.
int64_t write_out(int img_fd, const options &o, std::vector<rescued> &list, const std::vector<bool> &trusted,
                  capture_cursor *tape, writer &w) {
  walker iw;
  int64_t conflicts = 0;
  if (walk_start(iw, img_fd, capture_walk(o, walk_bytes)) < 0) {
    w.fail("the walk of IMAGE");
    return 0;
  }
  size_t next_bad = 0;
  walk_event ev;
  while (walk_next(iw, ev) && !w.failed) {
    const size_t f = static_cast<size_t>(ev.fileno);
    const bool trust = tape && f < trusted.size() && trusted[f];
    switch (ev.kind) {
      case walk_event::block: {
        const walk_event *t = trust ? capture_at(*tape, ev.fileno, ev.blkno) : nullptr;
        if (t && t->kind == walk_event::block &&
            (t->length != ev.length || std::memcmp(t->data, ev.data, static_cast<size_t>(ev.length)) != 0)) {
          ++conflicts;
          std::fprintf(stderr,
                       "reelrescue: file %" PRId64 " block %" PRId64
                       ": the two captures read it with other bytes; "
                       "IMAGE's kept\n",
                       ev.fileno, ev.blkno);
        }
        w.block(ev.data, static_cast<size_t>(ev.length));
        break;
      }
      case walk_event::bad: {
        rescued *r = next_bad < list.size() ? &list[next_bad++] : nullptr;
        if (tape && r) {
          const walk_event *t = trust ? capture_at(*tape, ev.fileno, ev.blkno) : nullptr;
          if (t && t->kind == walk_event::block) {
            r->outcome = rescued::recovered;
            r->data.assign(reinterpret_cast<const char *>(t->data), static_cast<size_t>(t->length));
          }
        }
        if (r && r->outcome == rescued::recovered) w.block(r->data.data(), r->data.size());
        else w.bad(ev.recovered ? ev.data : nullptr, ev.recovered ? static_cast<size_t>(ev.length) : 0);
        break;
      }
      case walk_event::file_end: w.mark(); break;
      default: break;
    }
  }
  // Two marks end the data: the second has no event of its own.
  if (iw.end.kind == walk_ending::marks) w.mark();
  return conflicts;
}

// The table of IMAGE's bad blocks and the closing line; the exit status.
int report(const std::vector<rescued> &list, int64_t conflicts) {
  std::printf("%6s %8s %6s  %s\n", "file", "block", "tries", "outcome");
  int64_t recovered = 0;
  for (const rescued &r : list) {
    if (r.outcome == rescued::recovered) {
      ++recovered;
      std::printf("%6" PRId64 " %8" PRId64 " %6d  recovered, %zu bytes\n", r.file, r.block, r.tries, r.data.size());
    } else {
      std::printf("%6" PRId64 " %8" PRId64 " %6d  %s\n", r.file, r.block, r.tries, outcome_name(r.outcome));
    }
  }
  const int64_t left = static_cast<int64_t>(list.size()) - recovered;
  std::printf("bad blocks: %zu in IMAGE, %" PRId64 " recovered, %" PRId64 " remain%s\n", list.size(), recovered, left,
              conflicts > 0 ? "; conflicts named on standard error" : "");
  return left > 0 ? S_BAD : S_OK;
}

// OUT is made under a temporary name in its directory, empty (a blank tape).
int make_temporary(const char *out, std::string &tmp) {
  tmp = std::string(out) + ".partXXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return -1;
  (void)close(fd);  // only made; the tape layer opens it again
  return 0;
}

int rescue(const char *image, const char *tape, const options &o) {
  struct stat st {};
  if (lstat(o.out, &st) == 0 || errno != ENOENT) {
    std::fprintf(stderr, "reelrescue: %s exists: OUT must be a new name\n", o.out);
    return S_USAGE;
  }
  const int img = tape_open(image, O_RDONLY);
  if (img < 0) {
    std::fprintf(stderr, "reelrescue: cannot open %s: %s\n", image, std::strerror(errno));
    return S_USAGE;
  }
  if (tape_kind(img) != tape_image) {
    std::fprintf(stderr, "reelrescue: %s is no image: IMAGE is a capture of the reel\n", image);
    (void)tape_close(img);  // only opened
    return S_USAGE;
  }
  layout il;
  if (read_layout(img, o, il) < 0 || !walk_complete(il.end)) {
    std::fprintf(stderr, "reelrescue: %s cannot be read whole: %s\n", image, walk_stop_text(il.end).c_str());
    (void)tape_close(img);  // only read
    return S_STOPPED;
  }
  (void)tape_close(img);  // only read; it is opened afresh to be copied
  std::vector<rescued> list = bad_blocks_of(il);

  const int t = tape_open(tape, O_RDONLY);
  if (t < 0) {
    std::fprintf(stderr, "reelrescue: cannot open %s: %s\n", tape, std::strerror(errno));
    return S_USAGE;
  }
  const bool drive = tape_kind(t) == tape_device;
  std::vector<bool> trusted(il.files.size(), false);
  capture_cursor cur;
  if (drive) {
    struct mtget s {};
    if (tape_ioctl(t, MTIOCGET, &s) != 0 || s.mt_fileno != 0 || s.mt_blkno != 0) {
      std::fprintf(stderr, "reelrescue: %s does not stand at its load point: rewind it first (mt -f %s rewind)\n", tape,
                   tape);
      (void)tape_close(t);  // nothing was read
      return S_USAGE;
    }
    if (o.rereads > 0 && tape_rereads(t, o.rereads) != 0) {
      std::fprintf(stderr, "reelrescue: %s: tries cannot be set: %s\n", tape, std::strerror(errno));
      (void)tape_close(t);  // nothing was read
      return S_USAGE;
    }
    drive_pass(t, tape, o, il).run(list);
    (void)tape_close(t);  // only read
  } else {
    layout tl;
    if (read_layout(t, o, tl) < 0) {
      std::fprintf(stderr, "reelrescue: %s: not a tape: %s\n", tape, std::strerror(errno));
      (void)tape_close(t);  // only opened
      return S_USAGE;
    }
    (void)tape_close(t);  // only read; opened afresh for its bytes
    for (size_t f = 0; f < il.files.size(); ++f) {
      std::string why;
      trusted[f] = same_layout(il, tl, f, why);
      if (!trusted[f] && !il.files[f].blocks.empty()) {
        tell_mismatch(tape, static_cast<int64_t>(f), why);
        for (rescued &r : list)
          if (r.file == static_cast<int64_t>(f)) r.outcome = rescued::mismatch;
      }
    }
  }

  std::string tmp;
  if (make_temporary(o.out, tmp) < 0) {
    std::fprintf(stderr, "reelrescue: cannot make %s.part...: %s\n", o.out, std::strerror(errno));
    return S_USAGE;
  }
  writer w;
  w.path = tmp.c_str();
  w.out = tape_open(tmp.c_str(), O_WRONLY);
  const int img2 = tape_open(image, O_RDONLY);
  int tape2 = -1;
  if (!drive) {
    tape2 = tape_open(tape, O_RDONLY);
    if (tape2 < 0 || walk_start(cur.w, tape2, capture_walk(o, walk_bytes)) < 0) cur.done = true;
  }
  int64_t conflicts = 0;
  if (w.out < 0 || img2 < 0) w.fail("an open");
  else conflicts = write_out(img2, o, list, trusted, drive ? nullptr : &cur, w);
  if (img2 >= 0) (void)tape_close(img2);  // only read
  if (tape2 >= 0) (void)tape_close(tape2);
  if (w.out >= 0 && tape_close(w.out) != 0 && !w.failed) w.fail("the close");
  if (!w.failed && std::rename(tmp.c_str(), o.out) != 0) w.fail("the rename to OUT");
  if (w.failed) {
    (void)unlink(tmp.c_str());  // an image cut short is no image of the reel
    std::fprintf(stderr, "reelrescue: %s is not written\n", o.out);
    return S_USAGE;
  }
  return report(list, conflicts);
}

}  // namespace

int main(int argc, char **argv) {
  options o;
  enum { opt_help = 256, opt_version };
  static const struct option longs[] = {
      {"help", no_argument, nullptr, opt_help},
      {"version", no_argument, nullptr, opt_version},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;  // the messages below say it in this program's words
  for (int c; (c = getopt_long(argc, argv, ":b:o:r:", longs, nullptr)) != -1;) {
    long long v = 0;
    switch (c) {
      case 'b':
        if (number_arg(optarg, 1, max_blksize, v) < 0) {
          std::fprintf(stderr, "reelrescue: read size %s out of range (1 to %d)\n", optarg, max_blksize);
          return usage_error();
        }
        o.read_size = static_cast<size_t>(v);
        break;
      case 'r':
        if (number_arg(optarg, 0, most_rereads, v) < 0) {
          std::fprintf(stderr, "reelrescue: -r %s out of range (0 to %d)\n", optarg, most_rereads);
          return usage_error();
        }
        o.rereads = static_cast<int>(v);
        break;
      case 'o': o.out = optarg; break;
      case opt_help: print_help(); return std::fflush(stdout) == 0 ? S_OK : S_USAGE;
      case opt_version:
        std::printf("reelrescue (reeltools) %s\n", REELTOOLS_VERSION);
        return std::fflush(stdout) == 0 ? S_OK : S_USAGE;
      case ':': std::fprintf(stderr, "reelrescue: option -%c needs a value\n", optopt); return usage_error();
      default:
        if (optopt) std::fprintf(stderr, "reelrescue: unknown option -%c\n", optopt);
        else std::fprintf(stderr, "reelrescue: unknown option %s\n", argv[optind - 1]);
        return usage_error();
    }
  }
  if (argc - optind != 2 || !o.out) {
    std::fprintf(stderr, "reelrescue: IMAGE, TAPE and -o OUT are needed\n");
    return usage_error();
  }
  int status = rescue(argv[optind], argv[optind + 1], o);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "reelrescue: cannot write the table: %s\n", std::strerror(errno));
    return status > S_USAGE ? status : S_USAGE;
  }
  return status;
}
