// Linux st devices.
//
// The engine is written for the classic tape: a read at a file mark returns
// 0 and leaves the tape at the mark, the status there still describes the
// file the mark ends, and MTFSF 1 moves past it.  The Linux driver has
// already passed the mark when read() returns 0 and counts the next file from
// then on, so the layer keeps that mark pending and the counts of the file
// itself.  It also keeps an oversized block for a retry, reads the end of the
// recorded data as the end of a tape whatever the last file ends with, and
// carries out "back to the start of a file" (MTNBSF), which Linux lacks, and
// MTEOM as the engine expects it on a tape that ends in two marks.
//
// The tapes read here are often old and failing, and a bad block must cost
// the reel as little as it can.  Whatever the driver's counters say (after
// any medium error, and often between opens, they are unknown: -1):
// - every block the drive can read reaches the engine once, in tape order:
//   never twice, never skipped because of the layer;
// - the input is never rewound and never moved back over a block the engine
//   has been given, except by a probe of one object that is undone at once;
// - a failed read costs at most 3 tape operations beyond the read itself,
//   wherever it is on the tape;
// - every read either moves the tape on or fails where it stands, so the
//   engine's retry limit ends every run;
// - the end of the data reads 0, with or without a mark before it, and a bad
//   block reads -1 and is passed, as on an image holding bad records.
// The driver fails a read with EIO both at a bad block, which the drive
// normally leaves behind it, and at the end of the data right after a block;
// it reports the end (GMT_EOD) only after a mark.  A probe of the object
// after the failure tells them apart (failed_read()).
//
// The output tape is positioned by relative motion only: spacing over marks
// and blocks from where the tape stands.  The driver's counters may be
// unknown at the open (-1: after a medium error, a reload, its fast
// end-of-medium option) or wrong, and the layer's own counts then start
// from a guess, so no motion of the output is ever derived from them:
// - the output is never rewound;
// - MTNBSF n is MTBSF n (+ 1 while a read mark is pending), MTBSF 1 and
//   MTFSF 1; where the last MTBSF stops at the load point, the tape stands
//   at the start of file 0;
// - MTEOM ends after the mark that ends the last file holding a block (good
//   or bad): from the driver's MTEOM the layer steps back over the marks
//   that end the data, one MTBSR at a time, until it meets a block, then
//   forward over one mark; surplus marks after it end empty files and are
//   written over, so that no appended file lies behind a double mark.  A
//   tape of marks only is appended at its load point, and a last file with
//   no mark gets its mark first.  The driver's fast end-of-medium option
//   (MT_ST_FAST_MTEOM) needs nothing of its own: its MTEOM leaves the
//   counters unknown, and none is needed.
// The driver tells what a failed MTBSR met only through its counters: it
// takes one from the file number at a mark it crosses (from -1 as well,
// which makes -2) and makes the block number -1; at the load point the
// block number is 0, and GMT_BOT is set only when the file number is known
// to be 0.  A failed MTBSF leaves block number 0, at the load point and at
// an unreadable stretch alike.
//
// Asked to (tape_rereads()), the layer reads a bad block again before it
// reports it: back over that one block (MTBSR 1) and read once more, at
// most 2 tape operations a try and nothing else moved.  A try that reads
// gives the block in its place, once.  Only a block the drive is known to
// have passed is tried again; an unreadable stretch, where spacing fails
// too, is not.
#include "tape/stdev.h"

#include "tape/drive_impl.h"
#include "tape/tape_dev.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace {

// The size of the scratch buffer a probe reads the last block of the data
// into.  A longer block shows just as well that it is readable: its read
// fails with ENOMEM after the driver has passed it.
constexpr size_t probe_size = 32768;

class st_tape final : public tape_dev {
 public:
  st_tape(int fd, const st_ops &ops, const char *path);
  ssize_t read(void *buf, size_t n) override;
  ssize_t write(const void *buf, size_t n) override;
  int look_ahead(tape_ahead &ahead, bool count) override;
  int op(const struct mtop &m) override;
  int status(struct mtget &st) override;
  int close() override;
  drive_state *drive() override;

 private:
  int drive_op(short op, int count);
  bool drive_status(struct mtget &d);
  bool at_data_end();
  tape_met::kind_t failed_read();
  tape_met::kind_t end_after_failure();
  void take_position();
  void pass_mark();
  int forward_files(int n);
  int back_to_file(int n);
  int seek_end();
  int end_of_data();
  bool crossed_mark(int &fileno);
  bool at_load_point();
  bool bsr_at_load_point();
  int other_op(const struct mtop &m);

  // Re-reads of a bad block (tape_rereads()).
  int set_rereads(int n) override;
  void set_try_hook(tape_try_fn fn, void *ctx) override {
    try_fn_ = fn;
    try_ctx_ = ctx;
  }
  void tell_try(int n) const {
    if (try_fn_) try_fn_(try_ctx_, n);
  }
  ssize_t reread(void *buf, size_t n);
  void remember_block(const void *buf, ssize_t r);
  bool same_as_last_block(const void *buf, ssize_t r) const;

  int fd_;
  st_ops ops_;
  std::string path_;
  // The recovered errors st reported in mt_erreg, summed over every
  // MTIOCGET made on the drive: each reports those since the one before.
  uint64_t recovered_ = 0;
  // What the drive says of itself, made when first asked for.
  std::unique_ptr<drive_state> drive_;
  // The position as the engine sees it: file marks between the load point
  // and the position, and blocks (good or bad) since the last of them.  The
  // driver's own block count restarts at every mark it passes, so the layer
  // counts; it takes the driver's figures only where it cannot count itself.
  int file_ = 0;
  int blocks_ = 0;
  // file_ comes from the driver's figures or from counting since a place
  // whose number was known (the load point); otherwise it is a guess that no
  // motion may rely on.
  bool file_known_ = false;
  // A read returned 0 at a file mark.  The driver stands past the mark, in
  // the next file; to the engine the tape is still at the mark, in the file
  // the mark ends (file_, blocks_), until MTFSF or any other motion.
  bool pending_ = false;
  // A read met the end of the recorded data, where the driver now stands:
  // further reads return 0 and MTFSF succeeds without moving.
  bool at_end_ = false;
  // The drive may stand at the end of the data right behind a bad block:
  // since the open (unless the driver knows it stands at the start of a
  // file), or after a motion the layer does not follow.  A read that fails
  // there looks just like one that meets a bad block last on the tape, and is
  // taken for the end: nothing behind the start of a run is read again.
  bool unsure_ = true;
  std::unique_ptr<unsigned char[]> probe_buf_;
  // Tries at a bad block before it is reported; 0: none.
  int rereads_ = 0;
  // Told of each read of a bad block that fails among the tries (tape_on_try()).
  tape_try_fn try_fn_ = nullptr;
  void *try_ctx_ = nullptr;
  // The drive stands right behind the bad block just failed, and a try may
  // go back over it: set by failed_read() only where a probe showed it.
  bool passed_bad_ = false;
  // With re-reads on, the probe at the end of the data has made the first
  // try at a bad last block: 0 when it failed, else the bytes it read into
  // probe_buf_; -1: no try made.
  ssize_t probe_len_ = -1;
  // What the last read left right behind the drive, so that the probe at
  // the end of the data can tell the end after a block from a bad block
  // last on the tape that reads on a second read: a block (its length and
  // a sum of its bytes), a bad block that a block was seen to follow, or a
  // mark (the start of a file).  Any other motion forgets it.  before_: the
  // same for the read being made.
  enum class behind_t { unknown, block, bad, mark };
  behind_t behind_ = behind_t::unknown, before_ = behind_t::unknown;
  ssize_t behind_len_ = 0;
  uint64_t behind_sum_ = 0;
};

st_tape::st_tape(int fd, const st_ops &ops, const char *path)
    : fd_(fd), ops_(ops), path_(path), probe_buf_(std::make_unique<unsigned char[]>(probe_size)) {
  // The driver's counters survive between opens; unknown ones, or a device
  // that answers no status at all, start at 0 (such a device fails its first
  // tape operation instead).
  struct mtget d {};
  if (drive_status(d)) {
    if (d.mt_fileno >= 0) file_ = d.mt_fileno;
    file_known_ = d.mt_fileno >= 0;
    if (d.mt_blkno >= 0) blocks_ = d.mt_blkno;
    unsure_ = d.mt_blkno != 0;
    if (!unsure_) behind_ = behind_t::mark;
  }
}

int st_tape::drive_op(short op, int count) {
  struct mtop m {};
  m.mt_op = op;
  m.mt_count = count;
  return ops_.ioctl(fd_, MTIOCTOP, &m) < 0 ? -1 : 0;
}

bool st_tape::drive_status(struct mtget &d) {
  if (ops_.ioctl(fd_, MTIOCGET, &d) < 0) return false;
  recovered_ += static_cast<uint64_t>((d.mt_erreg & MT_ST_SOFTERR_MASK) >> MT_ST_SOFTERR_SHIFT);
  return true;
}

// After a read of 0 or a failure with EIO: does the driver stand at the end
// of the recorded data?  A status that cannot be had says no.
bool st_tape::at_data_end() {
  struct mtget d {};
  return drive_status(d) && GMT_EOD(d.mt_gstat);
}

// After a motion the layer cannot count: the driver's figures where it knows
// them.  In a file other than before, a block count it does not know starts
// at 0.
void st_tape::take_position() {
  int e = errno;  // the failure being reported, if any, is the caller's
  struct mtget d {};
  if (drive_status(d)) {
    if (d.mt_fileno >= 0 && d.mt_fileno != file_) {
      file_ = d.mt_fileno;
      blocks_ = 0;
    }
    if (d.mt_fileno >= 0) file_known_ = true;
    if (d.mt_blkno >= 0) blocks_ = d.mt_blkno;
  }
  errno = e;
}

// The engine leaves the pending mark: the tape is where the driver already
// stands, at the start of the next file.
void st_tape::pass_mark() {
  if (!pending_) return;
  pending_ = false;
  ++file_;
  blocks_ = 0;
}

ssize_t st_tape::read(void *buf, size_t n) {
  if (pending_) behind_ = behind_t::mark;
  pass_mark();
  last_ = tape_met{};
  if (at_end_) {
    last_.kind = tape_met::end;
    return 0;
  }
  before_ = behind_;
  behind_ = behind_t::unknown;
  ssize_t r = ops_.read(fd_, buf, n);
  if (r > 0) {
    unsure_ = false;
    ++blocks_;
    last_.kind = tape_met::block;
    last_.length = r;
    remember_block(buf, r);
    return r;
  }
  if (r == 0) {
    // A 0 at the end of the data (the driver's first blank check after a
    // mark) has passed no mark.
    if (at_data_end()) at_end_ = true;
    else pending_ = true;
    unsure_ = false;
    last_.kind = at_end_ ? tape_met::end : tape_met::mark;
    return 0;
  }
  int e = errno;
  last_.kind = tape_met::failed;
  if (e == ENOMEM) {
    // The block is larger than buf and the driver has passed it; one block
    // back it is met again by a retry with a buffer large enough.  Its size
    // is not told.
    last_.kind = tape_met::too_long;
    if (drive_op(MTBSR, 1) != 0) ++blocks_;  // lost after all: it was passed
    errno = e;
    return -1;
  }
  if (e == EIO) {
    // The end of the data, also after a last file with no closing mark,
    // reads as the end of a tape; any other EIO is a bad block.
    passed_bad_ = false;
    probe_len_ = -1;
    last_.kind = failed_read();
    if (last_.kind == tape_met::end) return 0;
    ++blocks_;
    if (rereads_ > 0 && passed_bad_) return reread(buf, n);
  }
  errno = e;
  return -1;
}

// A read failed with EIO: the end of the data or a bad block.  The driver
// says which only at an end after a mark; otherwise one object ahead is
// probed with MTFSR 1, and the probe undone:
// - it passes a block: the read met a bad block, which the drive has left
//   behind it; MTBSR 1 comes back in front of the block that follows;
// - it stops past a mark: a bad block ends the file; MTBSF 1 comes back in
//   front of the mark, for the next read to meet;
// - it meets the end of the data: see end_after_failure();
// - it fails otherwise (spacing fails on an unreadable stretch too): a bad
//   block, and the tape stays where the drive left it.  A bad block passed
//   with a stretch right behind it looks the same as the stretch itself, so
//   both read as bad blocks, and the retry limit of the engine (and of a
//   listing) ends a run at a stretch.
// No counter of the driver is needed, so none that is unknown can mislead.
tape_met::kind_t st_tape::failed_read() {
  if (at_data_end()) {
    at_end_ = true;
    return tape_met::end;
  }
  if (drive_op(MTFSR, 1) == 0) {
    if (drive_op(MTBSR, 1) != 0) ++blocks_;  // lost after all: it was passed
    else passed_bad_ = true;
    if (passed_bad_) behind_ = behind_t::bad;  // and a block follows it
    unsure_ = false;
    return tape_met::bad;
  }
  struct mtget d {};
  if (!drive_status(d)) return tape_met::bad;
  if (GMT_EOD(d.mt_gstat)) return end_after_failure();
  if (GMT_EOF(d.mt_gstat)) {
    if (drive_op(MTBSF, 1) != 0) take_position();  // the tape stays past the mark
    else passed_bad_ = true;
    unsure_ = false;
  }
  return tape_met::bad;
}

// The probe after a failed read met the end of the data.  Either that read
// was the end itself, right after the last block, or it met a bad block that
// is the last object recorded.  One block back and a read into the scratch
// buffer tell them apart: the last block reads (or is too long for the
// buffer), a bad one fails again, and either read leaves the drive at the end
// once more, where every further read of the engine is answered with 0.  A
// bad last block read again where the layer cannot tell whether the drive
// stood in front of it (unsure_) is taken for the end.
tape_met::kind_t st_tape::end_after_failure() {
  at_end_ = true;
  if (drive_op(MTBSR, 1) != 0) {
    // No block to go back over: the load point of a blank tape, or a mark,
    // which the spacing has crossed and MTFSF 1 passes again.  Nothing
    // moved: MTFSF 1 fails at the end and moves nothing either.
    struct mtget d {};
    if (!drive_status(d) || !GMT_BOT(d.mt_gstat)) (void)drive_op(MTFSF, 1);
    return tape_met::end;
  }
  ssize_t r = ops_.read(fd_, probe_buf_.get(), probe_size);
  if (r < 0 && errno == EIO && !unsure_) {
    // Failed once more and passed again: with re-reads on, that was the
    // first try.
    passed_bad_ = true;
    if (rereads_ > 0) probe_len_ = 0;
    return tape_met::bad;
  }
  // A block that the read before did not give: the bad last block read on
  // this second read.  Behind a bad block that a block was known to follow,
  // or behind a block with other bytes, the end cannot stand.  With re-reads
  // on it is the first try, and it is given; without, it is reported as a
  // bad block rather than lost as the end.
  const bool other = r > 0 && (before_ == behind_t::bad || before_ == behind_t::mark ||
                               (before_ == behind_t::block && !same_as_last_block(probe_buf_.get(), r)));
  if (other) {
    passed_bad_ = rereads_ > 0;
    if (rereads_ > 0) probe_len_ = r;
    return tape_met::bad;
  }
  return tape_met::end;
}

// One object ahead, probed with MTFSR 1 and undone at once, as after a
// failed read; the driver reads nothing, so no block is read twice:
// - it passes a block (good or bad: spacing does not read the data): MTBSR 1
//   comes back in front of it;
// - it stops past a mark: MTBSF 1 comes back in front of the mark.  The
//   driver's file number tells that it crossed one; where it does not know
//   it, the status of a mark just crossed (block 0, GMT_EOF) does, unless the
//   drive stood at block 0 already, right after the mark read last;
// - it meets the end of the data (GMT_EOD): nothing moved;
// - it fails otherwise (an unreadable stretch): nothing to undo, and what
//   follows is not known.
// A pending mark stays pending: the drive stands where it stood, and the
// counts of the layer do not change.  An undo that fails leaves the tape
// past the object: the look fails, and the run must not go on reading.
int st_tape::look_ahead(tape_ahead &ahead, bool /*count*/) {
  if (at_end_) {
    ahead.next = tape_ahead::end;
    return 0;
  }
  struct mtget before {};
  const bool known = drive_status(before);
  if (drive_op(MTFSR, 1) == 0) {
    if (drive_op(MTBSR, 1) != 0) {
      const int e = errno;
      take_position();
      unsure_ = true;
      errno = e;
      return -1;
    }
    ahead.next = tape_ahead::block;
    return 0;
  }
  struct mtget d {};
  if (!drive_status(d)) return 0;  // unknown
  if (GMT_EOD(d.mt_gstat)) {
    ahead.next = tape_ahead::end;
    return 0;
  }
  bool crossed;
  if (known && before.mt_fileno >= 0 && d.mt_fileno >= 0) crossed = d.mt_fileno == before.mt_fileno + 1;
  else crossed = GMT_EOF(d.mt_gstat) && d.mt_blkno == 0 && !(known && before.mt_blkno == 0);
  if (!crossed) return 0;  // unknown, and the tape stays where it stood
  if (drive_op(MTBSF, 1) != 0) {
    const int e = errno;
    take_position();
    unsure_ = true;
    errno = e;
    return -1;
  }
  ahead.next = tape_ahead::mark;
  return 0;
}

ssize_t st_tape::write(const void *buf, size_t n) {
  // A block of no bytes does not exist on a tape; the driver is not asked.
  if (n == 0) return 0;
  pass_mark();
  behind_ = behind_t::unknown;
  at_end_ = false;
  unsure_ = false;  // behind the drive is what it writes
  ssize_t r = ops_.write(fd_, buf, n);
  if (r > 0) ++blocks_;
  return r;
}

int st_tape::op(const struct mtop &m) {
  behind_ = behind_t::unknown;  // what the last read left behind the drive may move
  switch (m.mt_op) {
    case MTNOP:
      // Flushes the driver's buffers and moves nothing: a pending mark stays.
      return drive_op(MTNOP, m.mt_count);
    case MTFSF:
      if (m.mt_count < 1) break;
      return forward_files(m.mt_count);
    case MTNBSF: return back_to_file(m.mt_count);
    case MTEOM: return seek_end();
    case MTWEOF:
      pass_mark();
      at_end_ = false;
      unsure_ = false;
      if (drive_op(MTWEOF, m.mt_count) != 0) {
        take_position();
        return -1;
      }
      file_ += m.mt_count;
      blocks_ = 0;
      return 0;
    default: break;
  }
  return other_op(m);
}

// Any other operation starts where the driver stands.
int st_tape::other_op(const struct mtop &m) {
  pass_mark();
  at_end_ = false;
  unsure_ = true;
  int r = drive_op(m.mt_op, m.mt_count);
  file_known_ = m.mt_op == MTREW && r == 0;
  take_position();
  return r;
}

// MTFSF n: a pending mark is the first of the n, and the driver is already
// past it.  At the end of the data the tape stops there and the operation
// succeeds, as it does on an image.
int st_tape::forward_files(int n) {
  if (at_end_) return 0;
  if (pending_) {
    pass_mark();
    behind_ = behind_t::mark;
    if (--n == 0) return 0;
  }
  if (drive_op(MTFSF, n) == 0) {
    file_ += n;
    blocks_ = 0;
    unsure_ = false;
    behind_ = behind_t::mark;
    return 0;
  }
  int e = errno;
  unsure_ = true;
  bool end = e == EIO && at_data_end();
  take_position();
  if (end) {
    at_end_ = true;
    return 0;
  }
  errno = e;
  return -1;
}

// MTNBSF n: to the start of the file n files before the one the tape is in,
// the start of file 0 being the load point.  MTBSF k stops on the load-point
// side of the k-th mark back, and MTFSF 1 then passes that mark: from the
// driver's file that takes one more mark than n, and one more again while
// the driver is past a pending mark.  The last of them is spaced over on its
// own: where that MTBSF stops at the load point, the tape stands at the
// start of file 0, which is right; where the marks before it already run
// into the load point there is no such file, and the tape stays at the load
// point with the failure (a file number the layer knows tells it at once,
// and nothing moves).  The driver does not count the marks a failed MTBSF
// crossed when its file number is unknown, so one MTBSF of all of them
// could not tell file 0 from no such file.
int st_tape::back_to_file(int n) {
  if (n < 0) {
    errno = EINVAL;
    return -1;
  }
  const int target = file_ - n;
  if (file_known_ && target < 0) {
    errno = EIO;  // no such file, as the driver answers at the load point
    return -1;
  }
  const int before_last = n + (pending_ ? 1 : 0);
  pending_ = false;
  at_end_ = false;
  unsure_ = true;
  if (before_last > 0 && drive_op(MTBSF, before_last) != 0) {
    int e = errno;
    file_known_ = at_load_point();
    if (file_known_) file_ = blocks_ = 0;
    else take_position();
    errno = e;
    return -1;
  }
  if (drive_op(MTBSF, 1) != 0) {
    int e = errno;
    if (!at_load_point()) {
      file_known_ = false;
      take_position();
      errno = e;
      return -1;
    }
    file_ = 0;
    file_known_ = true;
  } else {
    if (drive_op(MTFSF, 1) != 0) {
      file_known_ = false;
      take_position();
      return -1;
    }
    file_ = target < 0 ? 0 : target;
  }
  blocks_ = 0;
  unsure_ = false;
  return 0;
}

// After a failed MTBSF: does the tape stand at the load point?  The driver
// sets block number 0 there (GMT_BOT only when the file number comes out as
// 0), whatever it holds for the file number: right, unknown or wrong.  It
// does the same when the spacing fails on an unreadable stretch behind the
// tape, which then stands in the file it was spacing back over, at or after
// the start that MTNBSF looks for: a write there can only spare data that a
// write at that start would overwrite.
bool st_tape::at_load_point() {
  int e = errno;
  struct mtget d {};
  bool bot = drive_status(d) && (GMT_BOT(d.mt_gstat) || d.mt_blkno == 0);
  errno = e;
  return bot;
}

// After a failed MTBSR from a block number of -1 (at the end of the data, or
// after crossing a mark): the load point, where the driver's arithmetic
// makes the block number 0 whatever it holds for the file number (right,
// unknown or wrong).  A failure of the spacing itself leaves -1.
bool st_tape::bsr_at_load_point() {
  struct mtget d {};
  return drive_status(d) && (GMT_BOT(d.mt_gstat) || d.mt_blkno == 0);
}

int st_tape::seek_end() {
  pending_ = false;
  at_end_ = false;
  unsure_ = true;
  int r = end_of_data();
  file_known_ = false;  // spaced over marks the layer did not count
  take_position();
  if (r == 0) blocks_ = 0;  // at the start of a file
  return r;
}

// The most surplus marks stepped back over at the end of the data before
// the layer gives up and appends behind them.
constexpr int max_end_marks = 64;

// MTEOM: to where the next write begins a new file after the last file that
// holds a block.  The driver's MTEOM stands after the last recorded mark
// (after the last block when the data ends without one, at the load point
// on a blank tape); from there MTBSR 1 steps back one object at a time, and
// spacing shows what lies behind without reading, so an output tape needs
// no more than write access:
// - a block right away: the last file has no mark; over the block again and
//   the missing mark after it;
// - a block after one or more marks: MTFSF 1 passes it and the mark that
//   ends its file, and the marks after that are written over;
// - the load point: a tape of marks only, or a blank one, is appended at its
//   start.
// When a step fails otherwise the tape goes back to the driver's end of the
// data: the new files may then follow a double mark, but nothing recorded
// is written over.
int st_tape::end_of_data() {
  if (drive_op(MTEOM, 1) != 0) return -1;
  struct mtget d {};
  int fileno = drive_status(d) ? d.mt_fileno : -1;
  for (int marks = 0; marks < max_end_marks; ++marks) {
    if (drive_op(MTBSR, 1) == 0) {
      if (marks > 0) return drive_op(MTFSF, 1) == 0 ? 0 : drive_op(MTEOM, 1);
      if (drive_op(MTFSR, 1) != 0) return drive_op(MTEOM, 1);
      return drive_op(MTWEOF, 1);
    }
    if (bsr_at_load_point()) return 0;
    if (!crossed_mark(fileno)) break;
  }
  return drive_op(MTEOM, 1);
}

// A failed MTBSR crossed a mark: block number -1, the file number one less
// than before (an unknown one goes down from -1 as well, or stays).
// Anything else is a failure of the spacing itself.  fileno follows.
bool st_tape::crossed_mark(int &fileno) {
  struct mtget d {};
  if (!drive_status(d) || d.mt_blkno != -1) return false;
  bool crossed = d.mt_fileno == fileno - 1 || (fileno < 0 && d.mt_fileno == fileno);
  fileno = d.mt_fileno;
  return crossed;
}

int st_tape::status(struct mtget &st) {
  struct mtget d {};
  if (!drive_status(d)) return -1;
  st = d;
  st.mt_fileno = file_;
  st.mt_blkno = blocks_;
  return 0;
}

// The drive's reading at the end and its block size set again, while the
// descriptor is still open.
int st_tape::close() {
  if (drive_) drive_->at_close();
  return ops_.close(fd_) < 0 ? -1 : 0;
}

drive_state *st_tape::drive() {
  if (!drive_) drive_ = std::make_unique<drive_state>(fd_, ops_, path_, recovered_);
  return drive_.get();
}

int st_tape::set_rereads(int n) {
  rereads_ = n;
  return 0;
}

// The bytes of a block, summed so that the block the last read gave is told
// from another one (FNV-1a over 8-byte words).
uint64_t block_sum(const void *buf, ssize_t r) {
  const auto *p = static_cast<const unsigned char *>(buf);
  uint64_t h = 14695981039346656037ull ^ static_cast<uint64_t>(r);
  ssize_t i = 0;
  for (; i + 8 <= r; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, sizeof w);
    h = (h ^ w) * 1099511628211ull;
  }
  for (; i < r; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

void st_tape::remember_block(const void *buf, ssize_t r) {
  behind_ = behind_t::block;
  behind_len_ = r;
  behind_sum_ = block_sum(buf, r);
}

bool st_tape::same_as_last_block(const void *buf, ssize_t r) const {
  return r == behind_len_ && block_sum(buf, r) == behind_sum_;
}

// The drive stands right behind the bad block the read failed: each try
// goes back over that one block and reads it again.  A try that reads
// gives the block; one that fails has passed the block once more.  A try
// that cannot go back, or that the drive fails otherwise, ends the tries
// where the drive stands.  The probe at the end of the data may have made
// the first try (probe_len_).  Each read that fails is told as it fails.
ssize_t st_tape::reread(void *buf, size_t n) {
  ssize_t r = -1;
  int e = EIO;
  tell_try(0);
  if (probe_len_ >= 0) last_.tries = 1;
  if (probe_len_ == 0) tell_try(1);
  if (probe_len_ > 0) {
    r = probe_len_;
    if (static_cast<size_t>(r) <= n) std::memcpy(buf, probe_buf_.get(), static_cast<size_t>(r));
    else e = ENOMEM;
    if (e == EIO) e = 0;
  }
  while (r < 0 && e == EIO && last_.tries < rereads_) {
    if (drive_op(MTBSR, 1) != 0) break;
    ++last_.tries;
    r = ops_.read(fd_, buf, n);
    e = r > 0 ? 0 : r == 0 ? EIO : errno;
    if (r == 0) take_position();  // no block where one was: the drive's figures
    if (r <= 0) tell_try(last_.tries);
  }
  if (r > 0 && e == 0) {
    unsure_ = false;
    last_.kind = tape_met::block;
    last_.length = r;
    last_.reread = true;
    remember_block(buf, r);
    return r;
  }
  if (e == ENOMEM) {
    // Read at last, but larger than buf: in front of it again, for a read
    // large enough; it is told as too long, not as bad.
    last_.kind = tape_met::too_long;
    if (drive_op(MTBSR, 1) == 0) {
      --blocks_;
      at_end_ = false;
    }
  }
  errno = e == 0 ? EIO : e;
  return -1;
}

}  // namespace

std::unique_ptr<tape_dev> st_open(int fd, const st_ops &ops, const char *path) {
  return std::make_unique<st_tape>(fd, ops, path);
}
