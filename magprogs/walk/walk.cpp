// The walk of a tape (walk.h): one read per step, the retry policy, the file
// marks and the end of the recorded data decided in one place.
#include "walk/walk.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "tape/drive.h"
#include "tape/drive_say.h"
#include "tape/formats.h"
#include "tape/why_not.h"

namespace {

// Good blocks that one walk_counts event passes at most, so that a walk of a
// large image still gives events often enough to show its progress.
constexpr size_t counted_at_most = 1 << 16;

// A new event of that kind where the tape stands, queued to be given: the
// first of a step goes straight to the caller's event, the others wait in
// pending[1..].
walk_event &queue(walker &w, walk_event::kind_t kind) {
  walk_event &ev = w.n_pending == 0 ? *w.out : w.pending[w.n_pending];
  ++w.n_pending;
  // Field by field: a whole new walk_event assigned goes through a copy on
  // the stack that costs more than the rest of a block's step.
  ev.kind = kind;
  ev.fileno = w.file;
  ev.blkno = w.block;
  ev.count = 0;
  ev.length = 0;
  ev.size = -1;
  ev.data = nullptr;
  ev.recovered = false;
  ev.tries = 0;
  ev.read_ok = false;
  ev.failed_between = false;
  ev.alerts = 0;
  return ev;
}

// The walk ends here, as e says: the end event, and no more reading.
void finish(walker &w, walk_ending::kind_t kind) {
  w.end.kind = kind;
  w.end.file = w.file;
  w.end.block = w.block;
  w.over = true;
  queue(w, walk_event::end);
}

// The tape has just passed the mark that ends the current file.
void enter_next_file(walker &w) {
  ++w.file;
  w.block = 0;
  w.passed_mark = true;
  w.good_in_file = 0;
}

// The file number the tape's status tells, -1 when it tells none.
int64_t status_file(int fd) {
  struct mtget st {};
  if (tape_ioctl(fd, MTIOCGET, &st) < 0) return -1;
  return st.mt_fileno;
}

// A drive's TapeAlert flags, read at a file mark: those raised since the
// reading before (reading them clears them); 0 for an image, and where the
// drive refuses the page.
uint64_t mark_alerts(const walker &w) {
  if (tape_kind(w.fd) != tape_device) return 0;
  uint64_t flags = 0;
  (void)tape_drive_alerts(w.fd, &flags);  // a refused page is kept with the facts, and reads as none
  return flags;
}

// The tape has passed the mark (the end of file `file`) whose reading found
// flags: the alarming ones are said, and with stop_on_alert they end the
// walk here.
void after_alerts(walker &w, uint64_t flags, int64_t file) {
  if (!drive_alarming(flags)) return;
  const char *tag = w.opts.tag, *name = w.opts.name ? w.opts.name : "";
  if (tag) {
    char where[64];
    std::snprintf(where, sizeof where, "at the file mark after file %" PRId64, file);
    drive_say_alarms(tag, name, flags, where);
  }
  if (!w.opts.stop_on_alert) return;
  if (tag) drive_say_stop(tag, name);
  w.end.alerts = flags;
  finish(w, walk_ending::alert);
}

// A file mark, read as 0 and not yet passed.
void at_mark(walker &w) {
  ++w.marks;
  if (w.passed_mark && w.good_in_file == 0) {
    // Two marks in a row, or marks with only failed reads between them:
    // where reeldump and reelcopy end the data.  Whether it really ends
    // here, only what follows can tell; a tape that cannot look is taken
    // at its word, as those tools take it.
    const bool nothing_between = w.block == 0;
    tape_ahead a;
    const bool end_follows =
        tape_look_ahead(w.fd, &a, false) < 0 || a.next == tape_ahead::end || a.next == tape_ahead::unknown;
    if (end_follows && nothing_between) {
      finish(w, walk_ending::marks);  // the second mark stays unpassed, as the copying tools leave it
      return;
    }
    if (a.next == tape_ahead::damage && tape_check_stream(w.fd) < 0) {
      // No data follows: the image's compressed stream fails its check
      // after the marks, and the blocks read before may be wrong.
      w.end.error = errno;
      finish(w, walk_ending::failed);
      return;
    }
    if (!end_follows) {
      // Data follows the marks: the tools stop here without -E, the walk
      // reads on, and the second mark ends an empty file (or one of only
      // bad blocks).
      ++w.stops;
      queue(w, walk_event::stop_point).failed_between = !nothing_between;
    }
  }
  // The flags are read before the mark is passed, where the tape's status
  // still tells the file the mark ends.
  const uint64_t flags = mark_alerts(w);
  queue(w, walk_event::file_end).alerts = flags;
  if (tape_op(w.fd, MTFSF, 1) < 0) {
    w.end.error = errno;
    finish(w, walk_ending::position);
    return;
  }
  enter_next_file(w);
  after_alerts(w, flags, w.file - 1);
}

// The row of failed reads is too long to read over: with skip_bad_stretch,
// to the next file; the file is reported cut short where the row ended.
void past_stretch(walker &w) {
  if (!w.opts.retry.skip_bad_stretch) {
    finish(w, walk_ending::errors);
    return;
  }
  const int64_t before = status_file(w.fd);
  if (tape_op(w.fd, MTFSF, 1) < 0) {
    w.end.error = errno;  // an unreadable stretch that spacing cannot pass either
    finish(w, walk_ending::position);
    return;
  }
  const int64_t after = status_file(w.fd);
  queue(w, walk_event::skipped);
  w.n_err = 0;
  if (before >= 0 && after == before) return;  // no mark was left: the end of the data follows
  const uint64_t flags = mark_alerts(w);
  queue(w, walk_event::file_end).alerts = flags;
  enter_next_file(w);
  after_alerts(w, flags, w.file - 1);
}

// Good blocks passed: count of them, bytes in all, each of size bytes (-1:
// not all of one size).  The event, queued.
walk_event &good_blocks(walker &w, int64_t count, int64_t bytes, int64_t size) {
  walk_event &ev = queue(w, walk_event::block);
  ev.count = count;
  ev.length = bytes;
  ev.size = count == 1 ? bytes : size;
  w.n_err = 0;
  w.good_in_file += count;
  w.block += count;
  return ev;
}

// walk_runs: the good blocks that follow while they are of the size of the
// first, passed in one call, one event for them; a block of another size
// begins the next run.  false when the next object is no block
// tape_pass_runs() passes.
bool pass_run(walker &w) {
  tape_run run;
  if (tape_pass_runs(w.fd, w.opts.read_size, counted_at_most, &run, 1) == 0) return false;
  const auto size = static_cast<int64_t>(run.size), count = static_cast<int64_t>(run.count);
  good_blocks(w, count, count * size, size);
  return true;
}

// Reads the next object and queues what it was.
void step(walker &w) {
  const int fd = w.fd;
  const size_t n = w.opts.read_size;
  if (w.opts.reading == walk_counts) {
    uint64_t bytes = 0;
    if (size_t k = tape_pass_blocks(fd, n, counted_at_most, &bytes); k > 0) {
      good_blocks(w, static_cast<int64_t>(k), static_cast<int64_t>(bytes), -1);
      return;
    }
  }
  if (w.opts.reading == walk_runs && pass_run(w)) return;
  unsigned char *buf = w.buf.get();
  const ssize_t r = w.opts.reading == walk_bytes ? tape_read(fd, buf, n) : tape_pass(fd, buf, n);
  const int err = errno;
  tape_met met;
  if (tape_last(fd, &met) < 0) met.kind = r > 0 ? tape_met::block : tape_met::failed;
  if (met.tries > 0) {
    walk_event &ev = queue(w, walk_event::reread);
    ev.tries = met.tries;
    ev.read_ok = met.reread;
  }
  if (r > 0) {
    walk_event &ev = good_blocks(w, 1, r, r);
    if (w.opts.reading == walk_bytes) ev.data = buf;
    return;
  }
  if (r < 0 && met.kind == tape_met::bad) {
    // The tape has moved past it; its bytes, if any, are not to be trusted.
    walk_event &ev = queue(w, walk_event::bad);
    ev.length = met.length;
    ev.recovered = met.recovered && met.length >= 0;
    if (ev.recovered) ev.data = buf;
    ++w.block;
    if (w.n_err++ >= errors_survived && !(w.opts.every_bad_record && tape_kind(fd) == tape_image)) past_stretch(w);
    return;
  }
  if (r == 0 && met.kind != tape_met::end && met.kind != tape_met::eom) {
    at_mark(w);
    return;
  }
  if (r == 0) {
    w.end.after_mark = w.passed_mark && w.block == 0;
    finish(w, met.kind == tape_met::eom ? walk_ending::eom : walk_ending::end);
    return;
  }
  // The walk cannot go on here.
  if (met.kind == tape_met::too_long) {
    w.end.size = met.length;
    finish(w, walk_ending::too_long);
  } else if (met.kind == tape_met::damage) {
    w.end.offset = met.offset;
    w.end.size = met.size;
    w.end.cut = met.cut;
    finish(w, walk_ending::damage);
  } else {
    w.end.error = err;
    finish(w, walk_ending::failed);
  }
}

}  // namespace

int walk_start(walker &w, int fd, const walk_opts &opts) {
  w = walker{};
  w.fd = fd;
  w.opts = opts;
  struct mtget st {};
  if (tape_ioctl(fd, MTIOCGET, &st) < 0) return -1;
  if (opts.retry.rereads > 0 && tape_rereads(fd, opts.retry.rereads) < 0) return -1;
  w.buf.reset(new unsigned char[opts.read_size]);
  w.start_file = w.file = st.mt_fileno;
  w.start_block = w.block = st.mt_blkno > 0 ? st.mt_blkno : 0;
  return 0;
}

bool walk_next(walker &w, walk_event &ev) {
  if (w.next_pending < w.n_pending) {
    ev = w.pending[w.next_pending++];
    return true;
  }
  if (w.over) return false;
  w.n_pending = 0;
  w.next_pending = 1;
  w.out = &ev;
  while (w.n_pending == 0) step(w);
  w.out = nullptr;
  return true;
}

std::string walk_why_not(const char *path, bool opened, int err) {
  if (!opened && err == ENODEV)
    if (const char *refused = tape_refusal(path)) return refused;
  if (opened)
    if (std::string what = tape_why_not(path); !what.empty()) return what;
  return std::strerror(err);
}

void walk_refusal(const char *tag, const char *path, bool opened, int err) {
  if (!opened)
    if (const char *why = tape_reason()) std::fprintf(stderr, "%s %s\n", tag, why);
  const std::string why = walk_why_not(path, opened, err);
  if (opened) std::fprintf(stderr, "%s %s: not a tape: %s\n", tag, path, why.c_str());
  else std::fprintf(stderr, "%s cannot open %s: %s\n", tag, path, why.c_str());
}

void walk_progress(progress_counts &c, const walk_event &ev, int fd) {
  c.file = ev.fileno;
  if (ev.kind == walk_event::block || ev.kind == walk_event::bad) {
    const uint64_t blocks = ev.kind == walk_event::bad ? 1 : static_cast<uint64_t>(ev.count);
    const uint64_t bytes = ev.kind == walk_event::bad ? 0 : static_cast<uint64_t>(ev.length);
    c.blocks += blocks;
    c.bytes += bytes;
    c.file_blocks += blocks;
    c.file_bytes += bytes;
  } else if (ev.kind == walk_event::file_end || ev.kind == walk_event::stop_point) {
    c.file = ev.fileno + 1;
    c.file_blocks = 0;
    c.file_bytes = 0;
  }
  c.offset = progress_due() ? progress_image_offset(fd) : -1;
  progress_note(c);
}

int walk_space_file(walker &w) {
  if (w.over) return 0;
  const int64_t before = status_file(w.fd);
  if (tape_op(w.fd, MTFSF, 1) < 0) return -1;
  const int64_t after = status_file(w.fd);
  if (before >= 0 && after == before) return 0;  // no mark was left: the end of the data
  enter_next_file(w);
  return 1;
}
