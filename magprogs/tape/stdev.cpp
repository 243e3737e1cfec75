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
#include "tape/tape_impl.h"

#include <cerrno>
#include <memory>

namespace {

// The size of the scratch buffer MTEOM reads into to see whether a file
// holds data.  A longer block shows it just as well: its read fails with
// ENOMEM after the driver has passed it.
constexpr size_t probe_size = 32768;

class st_tape final : public tape_dev {
 public:
  st_tape(int fd, const st_ops &ops);
  ssize_t read(void *buf, size_t n) override;
  ssize_t write(const void *buf, size_t n) override;
  int op(const struct mtop &m) override;
  int status(struct mtget &st) override;
  int close() override;

 private:
  int drive_op(short op, int count);
  bool drive_status(struct mtget &d);
  bool at_data_end();
  bool end_after_eio();
  void take_position();
  void pass_mark();
  int forward_files(int n);
  int back_to_file(int n);
  int seek_end();
  int end_of_data();
  int probe(bool last);
  int close_last_file();
  int other_op(const struct mtop &m);

  int fd_;
  st_ops ops_;
  // The position as the engine sees it: file marks between the load point
  // and the position, and blocks (good or bad) since the last of them.  The
  // driver's own block count restarts at every mark it passes, so the layer
  // counts; it takes the driver's figures only where it cannot count itself.
  int file_ = 0;
  int blocks_ = 0;
  // A read returned 0 at a file mark.  The driver stands past the mark, in
  // the next file; to the engine the tape is still at the mark, in the file
  // the mark ends (file_, blocks_), until MTFSF or any other motion.
  bool pending_ = false;
  // A read met the end of the recorded data, where the driver now stands:
  // further reads return 0 and MTFSF succeeds without moving.
  bool at_end_ = false;
  std::unique_ptr<unsigned char[]> probe_buf_;
};

st_tape::st_tape(int fd, const st_ops &ops)
    : fd_(fd), ops_(ops), probe_buf_(std::make_unique<unsigned char[]>(probe_size)) {
  // The driver's counters survive between opens; unknown ones, or a device
  // that answers no status at all, start at 0 (such a device fails its first
  // tape operation instead).
  struct mtget d {};
  if (drive_status(d)) {
    if (d.mt_fileno >= 0) file_ = d.mt_fileno;
    if (d.mt_blkno >= 0) blocks_ = d.mt_blkno;
  }
}

int st_tape::drive_op(short op, int count) {
  struct mtop m {};
  m.mt_op = op;
  m.mt_count = count;
  return ops_.ioctl(fd_, MTIOCTOP, &m) < 0 ? -1 : 0;
}

bool st_tape::drive_status(struct mtget &d) { return ops_.ioctl(fd_, MTIOCGET, &d) >= 0; }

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
  pass_mark();
  last_ = tape_met{};
  if (at_end_) {
    last_.kind = tape_met::end;
    return 0;
  }
  ssize_t r = ops_.read(fd_, buf, n);
  if (r > 0) {
    ++blocks_;
    last_.kind = tape_met::block;
    last_.length = r;
    return r;
  }
  if (r == 0) {
    // A 0 at the end of the data (the driver's first blank check after a
    // mark) has passed no mark.
    if (at_data_end()) at_end_ = true;
    else pending_ = true;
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
    // reads as the end of a tape; any other EIO is a bad block, which the
    // drive has normally left behind it.
    if (at_data_end() || end_after_eio()) {
      at_end_ = true;
      last_.kind = tape_met::end;
      return 0;
    }
    last_.kind = tape_met::bad;
    ++blocks_;
  }
  errno = e;
  return -1;
}

// A read failed with EIO, and the driver reports the end of the data only
// after a mark: right after a block the end fails like a bad block.  MTFSF 1
// tells them apart: at the end it fails and then reports the end, having
// moved nothing; after a bad block it passes the rest of the file, and the
// tape is brought back to just after the bad block for the engine's retry.
bool st_tape::end_after_eio() {
  if (drive_op(MTFSF, 1) != 0) return at_data_end();
  // Back to the start of the file, then forward over the blocks before the
  // bad one and the bad one itself.
  int back = file_ == 0 ? drive_op(MTREW, 1) : drive_op(MTBSFM, 2);
  if (back == 0) (void)drive_op(MTFSR, blocks_ + 1);  // should it fail, the retry meets where the drive stands
  errno = EIO;
  return false;
}

ssize_t st_tape::write(const void *buf, size_t n) {
  // A block of no bytes does not exist on a tape; the driver is not asked.
  if (n == 0) return 0;
  pass_mark();
  at_end_ = false;
  ssize_t r = ops_.write(fd_, buf, n);
  if (r > 0) ++blocks_;
  return r;
}

int st_tape::op(const struct mtop &m) {
  switch (m.mt_op) {
    case MTNOP:
      // Flushes the driver's buffers and moves nothing: a pending mark stays.
      return drive_op(MTNOP, m.mt_count);
    case MTFSF:
      if (m.mt_count < 1) break;
      return forward_files(m.mt_count);
    case MTNBSF:
      return back_to_file(m.mt_count);
    case MTEOM:
      return seek_end();
    case MTWEOF:
      pass_mark();
      at_end_ = false;
      if (drive_op(MTWEOF, m.mt_count) != 0) {
        take_position();
        return -1;
      }
      file_ += m.mt_count;
      blocks_ = 0;
      return 0;
    default:
      break;
  }
  return other_op(m);
}

// Any other operation starts where the driver stands.
int st_tape::other_op(const struct mtop &m) {
  pass_mark();
  at_end_ = false;
  int r = drive_op(m.mt_op, m.mt_count);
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
    if (--n == 0) return 0;
  }
  if (drive_op(MTFSF, n) == 0) {
    file_ += n;
    blocks_ = 0;
    return 0;
  }
  int e = errno;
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
// the start of file 0 being the load point.  MTBSFM k goes back over k marks
// and forward over the last of them, so from the driver's file it takes one
// more than n, and one more again while the driver is past a pending mark.
// File 0 is reached by a rewind: there is no mark to come forward over, and
// MTBSF fails at the load point.
int st_tape::back_to_file(int n) {
  if (n < 0) {
    errno = EINVAL;
    return -1;
  }
  int target = file_ - n;
  if (target < 0) {
    errno = EIO;  // no such file, as the driver answers at the load point
    return -1;
  }
  int count = n + 1 + (pending_ ? 1 : 0);
  pending_ = false;
  at_end_ = false;
  int r = target == 0 ? drive_op(MTREW, 1) : drive_op(MTBSFM, count);
  if (r != 0) {
    take_position();
    return -1;
  }
  file_ = target;
  blocks_ = 0;
  return 0;
}

int st_tape::seek_end() {
  pending_ = false;
  at_end_ = false;
  int r = end_of_data();
  take_position();
  if (r == 0) blocks_ = 0;  // at the start of a file, or between two marks
  return r;
}

// The driver's MTEOM stands after the last recorded mark, or after the last
// block when the data ends without one.  The next write must begin a new
// file after the last one recorded: between the marks when the data ends in
// two (appended files behind a double mark are never read), and after a mark
// written first when the last file has none (it would be extended instead).
// Which of these it is shows by reading at the start of the last two files.
int st_tape::end_of_data() {
  if (drive_op(MTEOM, 1) != 0) return -1;
  struct mtget d {};
  if (!drive_status(d) || d.mt_fileno < 0) return 0;  // nothing known to look back from
  const int last = d.mt_fileno;  // the file after the last mark
  if (last == 0) {
    // No mark on the tape: blank, or one file with no closing mark.
    if (drive_op(MTREW, 1) != 0) return -1;
    int data = probe(true);
    if (data <= 0) return data;
    return close_last_file();
  }
  // To the start of the file before the last one.
  if ((last == 1 ? drive_op(MTREW, 1) : drive_op(MTBSFM, 2)) != 0) return -1;
  int before = probe(false);  // 0: an empty file, whose mark the read has passed
  if (before < 0) return -1;
  if (before > 0 && drive_op(MTFSF, 1) != 0) return -1;
  int data = probe(true);  // at the start of the last file
  if (data < 0) return -1;
  if (data > 0) return close_last_file();
  if (before == 0 && last >= 2) return drive_op(MTBSF, 1);
  return 0;
}

// One read into the scratch buffer: 1 when a block was there (a bad or an
// oversized one too), 0 at a mark or at the end of the data, -1 when the
// driver failed otherwise.  In the last file, after no mark, an EIO with no
// end reported (a blank tape) is told from a bad block as a read does.
int st_tape::probe(bool last) {
  ssize_t r = ops_.read(fd_, probe_buf_.get(), probe_size);
  if (r > 0) return 1;
  if (r == 0) return 0;
  if (errno == ENOMEM) return 1;
  if (errno != EIO) return -1;
  if (at_data_end()) return 0;
  return last && drive_op(MTFSF, 1) != 0 && at_data_end() ? 0 : 1;
}

int st_tape::close_last_file() {
  if (drive_op(MTEOM, 1) != 0) return -1;
  return drive_op(MTWEOF, 1);
}

int st_tape::status(struct mtget &st) {
  struct mtget d {};
  if (!drive_status(d)) return -1;
  st = d;
  st.mt_fileno = file_;
  st.mt_blkno = blocks_;
  return 0;
}

int st_tape::close() { return ops_.close(fd_) < 0 ? -1 : 0; }

}  // namespace

std::unique_ptr<tape_dev> st_open(int fd, const st_ops &ops) { return std::make_unique<st_tape>(fd, ops); }
