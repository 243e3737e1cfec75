// The rescue of a reel's bad blocks (rescue.h): IMAGE's layout, the pass over
// TAPE, and OUT written from IMAGE with what TAPE gave.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "reelrescue/rescue.h"
#include "tape/progress.h"
#include "tape/retry.h"
#include "tape/signals.h"
#include "tape/tape.h"
#include "walk/walk.h"

namespace {

// IMAGE as the passes over TAPE need it: the blocks of each file (a file
// mark ends all but the last).  Its bad blocks are in the rescue list; the
// sizes of its good blocks are walked again where they are compared, so
// that nothing here grows with the blocks of a reel.
struct image_layout {
  std::vector<int64_t> blocks{0};
  walk_ending end;
};

// A bad block of IMAGE and what became of it.
struct rescued {
  int64_t file = 0, block = 0;
  int tries = 0;
  enum outcome_t { bad, recovered, mismatch, not_reached } outcome = bad;
  int64_t bytes = 0;  // recovered: the block's size
  std::string data;   // recovered on a drive: the block's bytes, until OUT takes them
};

const char *outcome_name(rescued::outcome_t o) {
  switch (o) {
    case rescued::recovered: return "recovered";
    case rescued::mismatch: return "layout differs";
    case rescued::not_reached: return "not reached";
    default: return "bad";
  }
}

walk_opts capture_walk(const rescue_opts &o, walk_reading_t reading) {
  walk_opts wo;
  wo.read_size = o.read_size;
  wo.reading = reading;
  wo.every_bad_record = true;  // a capture's bad records are what it holds
  return wo;
}

// IMAGE's layout and its bad blocks, in tape order, walked from its load
// point.  Returns 0, or -1 with errno when it is no tape.
int read_image(int fd, const rescue_opts &o, image_layout &lay, std::vector<rescued> &list) {
  walker w;
  if (walk_start(w, fd, capture_walk(o, walk_sizes)) < 0) return -1;
  progress_size(progress_image_size(fd));
  progress_counts counts;
  walk_event ev;
  while (walk_next(w, ev)) {
    walk_progress(counts, ev, fd);
    switch (ev.kind) {
      case walk_event::block: ++lay.blocks.back(); break;
      case walk_event::bad: {
        rescued r;
        r.file = static_cast<int64_t>(lay.blocks.size() - 1);
        r.block = lay.blocks.back()++;
        list.push_back(r);
        break;
      }
      case walk_event::file_end: lay.blocks.push_back(0); break;
      default: break;
    }
  }
  lay.end = w.end;
  return 0;
}

// A capture walked for its layout, one file at a time beside the other.
struct layout_walk {
  walker w;
  int64_t file = 0;   // the file it stands in: the marks passed
  bool over = false;  // the walk has ended, in `file`: w.end says how
};

// The next block, good or bad, of file f where the walk stands in it: true
// with it in ev; false once the file is over (its mark passed, or the walk
// ended in it or before it).
bool next_in_file(layout_walk &l, int64_t f, walk_event &ev) {
  while (!l.over && l.file == f) {
    if (!walk_next(l.w, ev) || ev.kind == walk_event::end) {
      l.over = true;
      break;
    }
    if (ev.kind == walk_event::block || ev.kind == walk_event::bad) return true;
    if (ev.kind == walk_event::file_end) ++l.file;
  }
  return false;
}

// Whether TAPE's file f has IMAGE's layout; the reason when not.  Both walks
// stand at the start of file f (TAPE's may have ended before it) and are
// taken to its end.
bool same_layout(layout_walk &img, layout_walk &tape, size_t f, std::string &why) {
  const int64_t file = static_cast<int64_t>(f);
  size_t on_img = 0, on_tape = 0;
  bool sizes_differ = false;
  size_t at = 0;
  int64_t img_size = 0, tape_size = 0;
  walk_event a, b;
  for (;;) {
    const bool in_img = next_in_file(img, file, a);
    const bool in_tape = next_in_file(tape, file, b);
    if (!in_img && !in_tape) break;
    // Only the first difference is named, and only when the counts agree.
    if (in_img && in_tape && !sizes_differ && a.kind == walk_event::block && b.kind == walk_event::block &&
        a.length != b.length) {
      sizes_differ = true;
      at = on_img;
      img_size = a.length;
      tape_size = b.length;
    }
    on_img += in_img ? 1 : 0;
    on_tape += in_tape ? 1 : 0;
  }
  char t[200];
  if (tape.file < file) {
    std::snprintf(t, sizeof t, "file %zu is not on TAPE, which holds %zu files", f, static_cast<size_t>(tape.file + 1));
    why = t;
    return false;
  }
  if (tape.over && tape.file == file && !walk_complete(tape.w.end)) {
    why = "TAPE cannot be read past file " + std::to_string(f) + ": " + walk_ending_text(tape.w.end, ending_for::rescue);
    return false;
  }
  if (on_img != on_tape) {
    std::snprintf(t, sizeof t, "file %zu holds %zu blocks on IMAGE, %zu on TAPE", f, on_img, on_tape);
    why = t;
    return false;
  }
  if (sizes_differ) {
    std::snprintf(t, sizeof t, "file %zu block %zu is %" PRId64 " bytes on IMAGE, %" PRId64 " on TAPE", f, at, img_size,
                  tape_size);
    why = t;
    return false;
  }
  return true;
}

void tell_mismatch(const char *tape, int64_t file, const std::string &why) {
  progress_clear();
  std::fprintf(stderr, "reelrescue: %s: file %" PRId64 " taken from IMAGE alone: %s\n", tape, file, why.c_str());
}

// ---------------------------------------------------------------------------
// TAPE on a drive: the bad blocks read again, everything else spaced over.

class drive_pass {
 public:
  drive_pass(int fd, const char *name, const rescue_opts &o, const image_layout &img)
      : fd_(fd), name_(name), rereads_(o.rereads), img_(img), buf_(o.read_size) {}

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
    progress_clear();
    std::fprintf(stderr, "reelrescue: %s: no further bad block is looked for: %s\n", name_, lost_why_.c_str());
  }

  // The bad blocks list[i..j) of one file: each read again where it stands,
  // then the rest of the file spaced over to check its length.  A file whose
  // layout differs keeps none of what was read of it.
  void one_file(std::vector<rescued> &list, size_t i, size_t j) {
    const int64_t f = list[i].file;
    const int64_t blocks = img_.blocks[static_cast<size_t>(f)];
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
    tell_tries(r, met);
    if (n > 0) {
      r.outcome = rescued::recovered;
      r.bytes = n;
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

  // Every try at a bad block, named on standard error as it was made.
  void tell_tries(const rescued &r, const tape_met &met) {
    progress_clear();
    for (int t = 1; t <= met.tries; ++t) {
      const bool read = t == met.tries && met.reread;
      std::fprintf(stderr, "reelrescue: %s: file %" PRId64 " block %" PRId64 ": try %d of %d %s\n", name_, r.file,
                   r.block, t, rereads_, read ? "read" : "failed");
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
  int rereads_;
  const image_layout &img_;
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
    progress_clear();
    std::fprintf(stderr, "reelrescue: %s: %s failed: %s\n", path, what, std::strerror(errno));
    failed = true;
  }
};

// Writes OUT from IMAGE and what was rescued; with a capture for TAPE, its
// blocks are compared as they come.  Returns the conflicts named.
int64_t write_out(int img_fd, const rescue_opts &o, std::vector<rescued> &list, const std::vector<bool> &trusted,
                  capture_cursor *tape, writer &w) {
  walker iw;
  int64_t conflicts = 0;
  if (walk_start(iw, img_fd, capture_walk(o, walk_bytes)) < 0) {
    w.fail("the walk of IMAGE");
    return 0;
  }
  size_t next_bad = 0;
  progress_size(progress_image_size(img_fd));
  progress_counts counts;
  walk_event ev;
  while (walk_next(iw, ev) && !w.failed) {
    walk_progress(counts, ev, img_fd);
    const size_t f = static_cast<size_t>(ev.fileno);
    const bool trust = tape && f < trusted.size() && trusted[f];
    switch (ev.kind) {
      case walk_event::block: {
        const walk_event *t = trust ? capture_at(*tape, ev.fileno, ev.blkno) : nullptr;
        if (t && t->kind == walk_event::block && rescue_conflict(*t, ev)) {
          ++conflicts;
          progress_clear();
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
        // A block the other capture read goes to OUT as it comes: only its
        // size is kept, for the table.
        const walk_event *t = tape && r && trust ? capture_at(*tape, ev.fileno, ev.blkno) : nullptr;
        if (t && t->kind == walk_event::block) {
          r->outcome = rescued::recovered;
          r->bytes = t->length;
          w.block(t->data, static_cast<size_t>(t->length));
        } else if (r && r->outcome == rescued::recovered) {
          w.block(r->data.data(), r->data.size());
        } else {
          w.bad(ev.recovered ? ev.data : nullptr, ev.recovered ? static_cast<size_t>(ev.length) : 0);
        }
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
      std::printf("%6" PRId64 " %8" PRId64 " %6d  recovered, %zu bytes\n", r.file, r.block, r.tries,
                  static_cast<size_t>(r.bytes));
    } else {
      std::printf("%6" PRId64 " %8" PRId64 " %6d  %s\n", r.file, r.block, r.tries, outcome_name(r.outcome));
    }
  }
  const int64_t left = static_cast<int64_t>(list.size()) - recovered;
  std::printf("bad blocks: %zu in IMAGE, %" PRId64 " recovered, %" PRId64 " remain%s\n", list.size(), recovered, left,
              conflicts > 0 ? "; conflicts named on standard error" : "");
  return left > 0 ? rescue_bad : rescue_ok;
}

// OUT is made under a temporary name in its directory, empty (a blank
// tape), with the mode a plain create gives it (0666 less the umask), as it
// keeps when renamed.
int make_temporary(const char *out, std::string &tmp) {
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int tries = 0; tries < 100; ++tries) {
    unsigned char r[6];
    if (getentropy(r, sizeof r) != 0) return -1;
    tmp = std::string(out) + ".part";
    for (unsigned char c : r) tmp += letters[c % (sizeof letters - 1)];
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return -1;
    (void)close(fd);  // only made; the tape layer opens it again
    return 0;
  }
  errno = EEXIST;
  return -1;
}

// The temporary image becomes OUT, never over a file that took that name
// meanwhile: renameat2 refuses to replace one, and where the file system
// cannot do that, a hard link does, and the temporary name is removed.
int put_in_place(const char *tmp, const char *out) {
  if (renameat2(AT_FDCWD, tmp, AT_FDCWD, out, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (link(tmp, out) != 0) return -1;
  (void)unlink(tmp);  // OUT is in place; a name left over would only be untidy
  return 0;
}

// Writes OUT under its temporary name, then renames it; 0, or -1 after the
// reason, with nothing left behind.
int write_image(const char *image, const char *tape, bool drive, const rescue_opts &o, std::vector<rescued> &list,
                const std::vector<bool> &trusted, capture_cursor &cur, int64_t &conflicts) {
  // From here to the rename or the removal a termination signal waits, so
  // that no temporary image is left behind: it takes what reading IMAGE
  // again takes, and nothing of the reel.
  tape_signal_hold hold;
  std::string tmp;
  if (make_temporary(o.out, tmp) < 0) {
    std::fprintf(stderr, "reelrescue: cannot make %s.part...: %s\n", o.out, std::strerror(errno));
    return -1;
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
  if (w.out < 0 || img2 < 0) w.fail("an open");
  else conflicts = write_out(img2, o, list, trusted, drive ? nullptr : &cur, w);
  if (img2 >= 0) (void)tape_close(img2);  // only read
  if (tape2 >= 0) (void)tape_close(tape2);
  if (w.out >= 0 && tape_close(w.out) != 0 && !w.failed) w.fail("the close");
  if (!w.failed && put_in_place(tmp.c_str(), o.out) != 0) w.fail("the rename to OUT");
  if (w.failed) {
    (void)unlink(tmp.c_str());  // an image cut short is no image of the reel
    std::fprintf(stderr, "reelrescue: %s is not written\n", o.out);
    return -1;
  }
  return 0;
}

// TAPE as a capture: which files of IMAGE it holds with their layout, the
// others named and their bad blocks left to IMAGE.  TAPE and IMAGE are
// walked again side by side, one file at a time.  Returns 0 or the exit
// status after the reason.
int compare_layouts(int t, const char *image, const char *tape, const rescue_opts &o, const image_layout &il,
                    std::vector<bool> &trusted, std::vector<rescued> &list) {
  layout_walk tw, iw;
  if (walk_start(tw.w, t, capture_walk(o, walk_sizes)) < 0) {
    walk_refusal("reelrescue:", tape, true, errno);
    return rescue_usage;
  }
  const int img = tape_open(image, O_RDONLY);
  if (img < 0 || walk_start(iw.w, img, capture_walk(o, walk_sizes)) < 0) {
    std::fprintf(stderr, "reelrescue: cannot open %s: %s\n", image, std::strerror(errno));
    if (img >= 0) (void)tape_close(img);  // only opened
    return rescue_usage;
  }
  size_t next_bad = 0;
  for (size_t f = 0; f < il.blocks.size(); ++f) {
    std::string why;
    trusted[f] = same_layout(iw, tw, f, why);
    if (!trusted[f] && il.blocks[f] != 0) tell_mismatch(tape, static_cast<int64_t>(f), why);
    for (; next_bad < list.size() && list[next_bad].file == static_cast<int64_t>(f); ++next_bad)
      if (!trusted[f]) list[next_bad].outcome = rescued::mismatch;
  }
  (void)tape_close(img);  // only read
  return 0;
}

}  // namespace

bool rescue_conflict(const walk_event &a, const walk_event &b) {
  // The lengths first: the bytes of the shorter block end where it does.
  return a.length != b.length || std::memcmp(a.data, b.data, static_cast<size_t>(a.length)) != 0;
}

int rescue_run(const char *image, const char *tape, int tape_fd, const rescue_opts &o) {
  // A TAPE given open is closed on every way out, as one opened here is.
  auto refuse = [tape_fd](int status) {
    if (tape_fd >= 0) (void)tape_close(tape_fd);  // never read
    return status;
  };
  // Both captures are read more than once, and only a file can be opened
  // again: a pipe is refused before anything is read or written.
  struct stat st {};
  if (stat(image, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode)) {
    std::fprintf(stderr,
                 "reelrescue: %s is %s: IMAGE is read more than once (for its layout, then into OUT); "
                 "save it to a file and give that\n",
                 image, S_ISFIFO(st.st_mode) ? "a pipe" : "no file");
    return refuse(rescue_usage);
  }
  if (tape_fd < 0 && stat(tape, &st) == 0 && S_ISFIFO(st.st_mode)) {
    std::fprintf(stderr,
                 "reelrescue: %s is a pipe: TAPE, a capture, is read twice (for its layout beside IMAGE, then for "
                 "its blocks); save it to a file and give that\n",
                 tape);
    return refuse(rescue_usage);
  }
  if (lstat(o.out, &st) == 0 || errno != ENOENT) {
    std::fprintf(stderr, "reelrescue: %s exists: OUT must be a new name\n", o.out);
    return refuse(rescue_usage);
  }
  const int img = tape_open(image, O_RDONLY);
  if (img < 0) {
    walk_refusal("reelrescue:", image, false, errno);
    return refuse(rescue_usage);
  }
  if (tape_kind(img) != tape_image) {
    std::fprintf(stderr, "reelrescue: %s is no image: IMAGE is a capture of the reel\n", image);
    (void)tape_close(img);  // only opened
    return refuse(rescue_usage);
  }
  image_layout il;
  std::vector<rescued> list;
  if (read_image(img, o, il, list) < 0 || !walk_complete(il.end)) {
    std::fprintf(stderr, "reelrescue: %s cannot be read whole: %s\n", image, walk_ending_text(il.end, ending_for::rescue).c_str());
    (void)tape_close(img);  // only read
    return refuse(rescue_stopped);
  }
  (void)tape_close(img);  // only read; it is opened afresh to be copied

  const int t = tape_fd >= 0 ? tape_fd : tape_open(tape, O_RDONLY);
  if (t < 0) {
    walk_refusal("reelrescue:", tape, false, errno);
    return rescue_usage;
  }
  const bool drive = tape_kind(t) == tape_device;
  std::vector<bool> trusted(il.blocks.size(), false);
  capture_cursor cur;
  if (drive) {
    struct mtget s {};
    if (tape_ioctl(t, MTIOCGET, &s) != 0) {
      walk_refusal("reelrescue:", tape, true, errno);
      (void)tape_close(t);  // nothing was read
      return rescue_usage;
    }
    if (s.mt_fileno != 0 || s.mt_blkno != 0) {
      std::fprintf(stderr, "reelrescue: %s does not stand at its load point: rewind it first (mt -f %s rewind)\n", tape,
                   tape);
      (void)tape_close(t);  // nothing was read
      return rescue_usage;
    }
    if (o.rereads > 0 && tape_rereads(t, o.rereads) != 0) {
      std::fprintf(stderr, "reelrescue: %s: tries cannot be set: %s\n", tape, std::strerror(errno));
      (void)tape_close(t);  // nothing was read
      return rescue_usage;
    }
    drive_pass(t, tape, o, il).run(list);
    (void)tape_close(t);  // only read
  } else {
    const int status = compare_layouts(t, image, tape, o, il, trusted, list);
    (void)tape_close(t);  // only read; opened afresh for its bytes
    if (status != 0) return status;
  }

  int64_t conflicts = 0;
  if (write_image(image, tape, drive, o, list, trusted, cur, conflicts) != 0) return rescue_usage;
  return report(list, conflicts);
}
