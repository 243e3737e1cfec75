// The base of every tape of the layer: what an image and a drive implement
// behind tape/tape.h, with the defaults of what only some of them do.
#pragma once

#include <sys/mtio.h>

#include <cerrno>

#include "tape/types.h"

class drive_state;  // tape/drive_impl.h

// The most bytes one write call of a disc file takes.  Larger writes make
// the file system take long runs of fresh page-cache memory at once, which
// on a virtual machine that has just handed memory back to its host is slow
// to come by: the time of a run then swings widely from run to run, where
// writes of this size keep it steady (a dump of 32 KiB records: worst run
// 1.34x its peer, against 1.93x in writes of 4 MiB).  An image's records go
// in the larger writes of its stage: capped there as well, a copy measured
// 1.10x slower.
constexpr size_t write_piece = 256 << 10;

class tape_dev {
 public:
  virtual ~tape_dev() = default;
  virtual ssize_t read(void *buf, size_t n) = 0;
  virtual ssize_t write(const void *buf, size_t n) = 0;
  // tape_pass(): a device has no cheaper way than reading the block.
  virtual ssize_t pass(void *buf, size_t n) { return read(buf, n); }
  // tape_read_pieces(): a device reads the block whole into buf.
  virtual ssize_t read_pieces(void *buf, size_t n, size_t max, tape_piece_fn take, void *ctx);
  // tape_pass_blocks(): a device passes none.
  virtual size_t pass_blocks(size_t /*n*/, size_t /*max*/, uint64_t & /*bytes*/) { return 0; }
  // tape_pass_runs(): nor any runs.
  virtual size_t pass_runs(size_t /*n*/, size_t /*max*/, tape_run * /*runs*/, size_t /*most_runs*/) { return 0; }
  // tape_write_blocks(): a device takes one write per block.
  virtual size_t write_blocks(const unsigned char *buf, const uint32_t *lens, size_t count);
  // tape_write_behind(): a device's buffer is its own business.
  virtual void write_behind() {}
  virtual tape_kind_t kind() const { return tape_device; }
  // tape_look_ahead(): a tape that cannot tell says so.
  virtual int look_ahead(tape_ahead & /*ahead*/, bool /*count*/) {
    errno = ENOTSUP;
    return -1;
  }
  // tape_write_bad(): only an image records a bad block.
  virtual ssize_t write_bad(const void * /*buf*/, size_t /*n*/) {
    errno = ENOTSUP;
    return -1;
  }
  // tape_end_hidden(): a tape that was not seen whole cannot tell.
  virtual int end_hidden() const { return -1; }
  // tape_check_stream(): only a compressed image has a stream to check.
  virtual int check_stream() { return 0; }
  // tape_rereads(): only a drive reads a block again.
  virtual int set_rereads(int /*n*/) { return 0; }
  // tape_format_name(): only an image has a format.
  virtual const char *format(const char **compression) const {
    if (compression) *compression = nullptr;
    return nullptr;
  }
  // tape_on_try(): nothing to tell where nothing is tried again.
  virtual void set_try_hook(tape_try_fn /*fn*/, void * /*ctx*/) {}
  virtual int op(const struct mtop &op) = 0;  // MTIOCTOP
  virtual int status(struct mtget &st) = 0;   // MTIOCGET
  virtual int close() = 0;                    // closes the descriptor too
  // What the drive says of itself (tape/drive.h): only a drive has it.
  virtual drive_state *drive() { return nullptr; }
  // What the last read met (tape_last()).
  const tape_met &last() const { return last_; }

 protected:
  tape_met last_;
};
