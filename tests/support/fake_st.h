// An in-memory Linux st driver (variable-block mode, non-rewinding device),
// to put under the tape layer's device adaptation in the tests.
//
// It behaves as the Linux driver does, not as the classic tape the engine
// expects: a read of 0 has already passed the mark (the status then shows
// the next file, block 0), MTFSF after it skips a whole file, MTNOP changes
// nothing, a block larger than the read fails with ENOMEM and is passed, the
// first read at the end of the data after a mark returns 0 (block number -1)
// and every further one fails with EIO and GMT_EOD in the status.  A read at
// the end right after a block, or on a blank tape, fails with EIO and block
// number -1 but no GMT_EOD, just as a bad block does (which is passed).
// MTBSF n stops on the load-point side of the n-th mark back (EIO at the load
// point, status BOT), MTBSFM n is MTBSF n then MTFSF 1, MTEOM stands at the
// end of the data (after the last mark, after the second of two; after the
// last block when no mark follows it), MTFSF into the end of the data fails
// with EIO there and GMT_EOD.  MTFSR n and MTBSR n stop at a mark with EIO,
// having crossed it (the file number goes up or down by one, the block number
// becomes 0 going forward and -1 going back; going back an unknown -1 becomes
// -2, as the guest's driver has it); MTFSR fails at the end of the data with
// GMT_EOD, MTBSR at the load point with block number 0.  MTBSF that fails
// at the load point or at an unreadable stretch makes the block number 0 and
// leaves the file number as counted down (an unknown one unknown, a wrong
// one wrong).  GMT_BOT and GMT_EOF follow
// from the counters as the driver makes them: block 0 in file 0, block 0 in
// any other file (an unknown one included).  Writes cut the tape at the position.
// MTBSF or MTBSFM right after a write, and close after one, write a mark
// first.
//
// Two kinds of damage, as the emulated drive of the drive tests has them: a
// bad block (BAD, BAD:N) fails a read with EIO and is passed, and spacing
// passes it; an unreadable stretch (UNREAD) fails reads and every kind of
// spacing with EIO, and the tape stays in front of it.  After a failed read
// the block number is -1.
//
// The block size of st (mt_dsreg) is what MTSETBLK last set (0, variable
// blocks, unless a test sets another); reads and writes take no notice of
// it.  MTIOCGET reports the recovered errors set for it in mt_erreg once.
// SCSI commands (SG_IO) are answered by a test's own function, or refused
// as by a node that takes none (ENOTTY).
//
// Every request the layer issues is recorded with its result and where the
// tape stood before and after it, so tests can tell what reached the driver
// and how the tape moved.
#pragma once

#include <scsi/sg.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/tapebuild.h"
#include "tape/tape_seam.h"

namespace fst {

class drive {
 public:
  // The tape loaded, from a tapebuild description (records, NxK, FM, BAD,
  // BAD:N; what the driver cannot hold, gaps and damage, is left out).  The
  // tape stands at the load point.
  explicit drive(std::string_view desc);
  ~drive();
  drive(const drive &) = delete;
  drive &operator=(const drive &) = delete;

  // Registers the drive under a descriptor of its own and makes that a tape
  // of the layer through ops (tape_attach_device), opened under path.
  // Returns the descriptor.
  int attach(const char *path = "");

  // The driver's fast end-of-medium option (MT_ST_FAST_MTEOM): MTEOM leaves
  // the file number unknown.
  bool fast_mteom = false;

  // st's block size, in mt_dsreg; MTSETBLK sets it unless refused (EIO).
  int32_t block_size = 0;
  bool refuse_setblk = false;
  // Recovered errors the next MTIOCGET reports in mt_erreg.
  int recovered = 0;
  // The answer to a SG_IO: the test fills the header's buffer, resid,
  // status and sense; returns what the ioctl does.  Unset: ENOTTY.
  std::function<int(sg_io_hdr_t &)> scsi;
  // Where each request is written as it is made, for a test whose process
  // ends before it can look ("MTSETBLK 512\n"); -1: nowhere.
  int echo_fd = -1;
  // Called before each read, write or ioctl reaches the driver, with the
  // number of requests made so far: a test may end the program's run there
  // by throwing, as a crash would end it.
  std::function<void(size_t)> before;

  // Moves the tape to just before object i of the loaded tape; the driver's
  // file and block numbers follow, or are unknown (-1) where told so.
  void place(size_t i, bool file_known = true, bool block_known = true);
  // Makes the driver's counters wrong by these amounts where it knows them,
  // as after a tape moved behind its back.
  void skew(int files, int blocks);
  // The file and block numbers of a driver that knows them, before object i.
  struct counters {
    int fileno = 0, blkno = 0;
  };
  counters counters_before(size_t i) const;

  // The tape as it stands: "800 FM 500 BAD UNREAD MARGINAL:2:800 FM", ""
  // when blank.
  std::string tape() const;
  // The loaded tape's objects (an UNREAD is a bad one holding its marker).
  const std::vector<tb::object> &objects() const { return objs_; }
  static bool unreadable(const tb::object &o);
  // Reads of object i that have failed: a marginal block's, so far.
  int failed_reads(size_t i) const { return i < failed_.size() ? failed_[i] : 0; }

  // The requests that reached the driver, in order: "read 32768",
  // "write 800", "MTFSF 1", "MTIOCGET", "close".
  const std::vector<std::string> &calls() const { return log_; }
  std::string calls_text() const;               // the same, separated by ", "
  bool issued(std::string_view request) const;  // a call begins with it
  // The same requests with what they did: the result (bytes of a read or a
  // write, 0 or -1 of an ioctl) and the object the tape stood before, before
  // and after the request.
  struct step {
    std::string request;
    long result;
    size_t from, to;
  };
  const std::vector<step> &steps() const { return steps_; }
  void clear_calls() {
    log_.clear();
    steps_.clear();
  }

  // The requests, as the layer's seam calls them.
  ssize_t read(void *buf, size_t n);
  ssize_t write(const void *buf, size_t n);
  int ioctl(unsigned long request, void *arg);
  int close();

 private:
  long note(std::string request, size_t from, long result);
  int op(short op, int count);
  int space_forward(int count);
  int space_back(int count);
  int forward_records(int count);
  int back_records(int count);
  void cut_and_add(tb::object o);
  bool after_mark() const;
  bool stuck_ahead();   // an unreadable stretch in front: EIO, and the tape stays
  bool stuck_behind();  // one just behind, for spacing back

  std::vector<tb::object> objs_;  // the recorded data, up to its end
  std::vector<int> failed_;       // per object, the reads that failed there
  size_t pos_ = 0;                // the next object: before it
  int fileno_ = 0;                // the driver's counters, -1 when unknown
  int blkno_ = 0;
  enum class last_t { none, mark, end } last_ = last_t::none;  // for mt_gstat
  bool writing_ = false;                                       // the last request was a write
  int fd_ = -1;                                                // while attached
  std::vector<std::string> log_;
  std::vector<step> steps_;
};

// The seam of the layer, dispatching to the attached drive of each
// descriptor (EBADF for any other).
extern const st_ops ops;

}  // namespace fst
