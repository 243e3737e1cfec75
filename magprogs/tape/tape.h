// The tape layer: one small interface through which the tape programs open,
// read, write, operate and query a tape.
//
// A path that names a regular file (after following links) is a SIMH tape
// image; any other path is a real device driven through <sys/mtio.h>.  Both
// give the engine the classic behaviour it is written for: one read returns
// one block, a read at a file mark returns 0 and leaves the tape at the mark,
// MTFSF 1 then moves past that mark, and MTIOCGET at the mark still describes
// the file the mark ends.
//
// A descriptor that the layer did not open (a disc file, standard output) is
// passed straight to the system, so the engine may write its output through
// tape_write() whatever the output is.
#pragma once

#include <sys/mtio.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// "Back to the start of a file" (System V MTNBSF n): to the start of the file
// n files before the one the tape is in.  Linux lacks it; the layer carries it
// out, so the value only has to differ from the platform's own operations.
#ifndef MTNBSF
#define MTNBSF 0x4e42
#endif

// Opens a tape read-only (O_RDONLY) or write-only (O_WRONLY); other flags are
// ignored.  Creates and truncates nothing.  Returns a descriptor or -1 with
// errno set (EBUSY when an image is locked by a conflicting open).
int tape_open(const char *path, int flags);

// One block per call: its length, 0 at a file mark or at the end of the
// recorded data, -1 on failure (a bad block, a block larger than n, damage).
ssize_t tape_read(int fd, void *buf, size_t n);

// As tape_read, for a reader that has no use for the block's bytes (a scan
// with no output): the same result and the same move, but an image copies
// nothing into buf unless the block is larger than its read-ahead window.
// A device reads into buf as always.
ssize_t tape_pass(int fd, void *buf, size_t n);

// Passes over the good blocks that follow, each of at most n bytes, at most
// max of them, as that many tape_pass() calls would, and stops before
// anything else (a mark, a bad block, a larger block, damage, the end of the
// data) or where telling would take a system call.  Returns how many it
// passed, their bytes added to *bytes; 0 leaves the next object to
// tape_pass().  A device passes none: each block of a drive is one read.
size_t tape_pass_blocks(int fd, size_t n, size_t max, uint64_t *bytes);

// One block of n bytes; returns n, anything else is a failure.  A write of 0
// bytes writes nothing and returns 0.
ssize_t tape_write(int fd, const void *buf, size_t n);

// The blocks that count tape_write() calls in a row would write, lying back
// to back from buf, lens[i] bytes each (every one at least 1), in fewer
// system calls where the output allows it: an image takes many records in
// one write, a disc file the bytes as one stream; a device still takes one
// write per block.  Returns count when every block was written whole;
// otherwise the number of blocks written whole before the first that was
// not, with errno set, and that block left as its own tape_write() would
// have left it: an image cut back to where its record begins, a disc file
// holding what was written of it (a write that came back short sets no
// errno).  Blocks after it are not written.
size_t tape_write_blocks(int fd, const void *buf, const uint32_t *lens, size_t count);

// Starts writing to the disc what has been written to fd so far, without
// waiting for it, so that the sync at the next mark or close finds less left
// to do.  An image or a disc file; a device has nothing of the kind.
void tape_write_behind(int fd);

// What stands behind a descriptor.
enum tape_kind_t : int {
  tape_none,    // no tape of the layer: a disc file, standard output
  tape_image,   // a SIMH image
  tape_device,  // a real drive
};
tape_kind_t tape_kind(int fd);

// MTIOCTOP with a struct mtop *, MTIOCGET with a struct mtget *.  Returns 0,
// or -1 with errno set.
int tape_ioctl(int fd, unsigned long request, void *arg);

// MTIOCTOP of the operation op with count: tape_ioctl() with a struct mtop
// filled for it.
int tape_op(int fd, int op, int count);

// Releases the tape and closes the descriptor; data written to an image is on
// the disc when it returns.
int tape_close(int fd);

// What the last read of a tape met, beyond what its result tells: a read of
// 0 is a file mark or the end of the data, a read of -1 a bad block, a block
// larger than the read, damage or a failing system call.  For the messages
// and listings of the programs; the copy engine never needs it.
struct tape_met {
  enum kind_t : int {
    none,      // no read yet, or no tape of the layer (a disc file)
    block,     // a good block of `length` bytes
    mark,      // a file mark
    end,       // the end of the recorded data: an image's end, a drive's blank tape
    eom,       // an image's end-of-medium word, which ends the data as well
    bad,       // a block recorded as bad, or a medium error on a drive
    too_long,  // a block larger than the read asked for; the tape stays before it
    damage,    // on an image, no object can be made out here
    failed,    // the system failed the read otherwise (errno of the read)
  } kind = none;
  int64_t length = -1;  // block: its bytes; bad: bytes recovered; too_long: its size; -1: not known
  int64_t offset = -1;  // on an image, the byte offset of the object met; -1 on a device
  int64_t size = -1;    // on an image, its size in bytes; -1 on a device
};

// Fills *met for the last tape_read() on fd.  Returns 0, or -1 with errno
// EBADF when fd is no tape of the layer.
int tape_last(int fd, tape_met *met);
