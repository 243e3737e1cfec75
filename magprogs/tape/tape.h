// The tape layer: one small interface through which the tape programs open,
// read, write, operate and query a tape.
//
// A path that names a regular file (after following links) is a SIMH tape
// image (or one of the other formats of tape/formats.h, a pipe read as a
// stream among them); any other path is a real device driven through
// <sys/mtio.h>.  Both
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

#include "tape/types.h"

// Opens a tape read-only (O_RDONLY) or write-only (O_WRONLY); other flags are
// ignored.  Creates and truncates nothing.  Returns a descriptor or -1 with
// errno set (EBUSY when an image is locked by a conflicting open, ENODEV
// for a path tape_refusal() refuses).
int tape_open(const char *path, int flags);

// What an open takes besides the path and the flags.
struct tape_format_choice;  // tape/formats.h
struct tape_open_opts {
  // The image format to take (a --format, tape_choose_format()) in place of
  // what the contents or an empty output's name tell; nullptr: none.
  const tape_format_choice *format = nullptr;
};

// tape_open() with opts.  tape_open() itself takes the format of
// tape_set_format() (tape/formats.h), none unless set.
int tape_open_with(const char *path, int flags, const tape_open_opts &opts);

// Why path cannot be a tape, for a FIFO, a socket or a block device, which
// tape_open() refuses at once (a FIFO would make it wait); nullptr for
// anything else.
const char *tape_refusal(const char *path);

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

// As tape_pass_blocks(), telling the blocks' sizes: the good blocks passed,
// at most max of them, in runs of one size (struct tape_run, tape/types.h),
// at most most_runs runs into runs (a block of another size after the last run stays in front of the
// tape).  Returns the count of runs; 0 leaves the next object to
// tape_pass().  A device passes none.
size_t tape_pass_runs(int fd, size_t n, size_t max, tape_run *runs, size_t most_runs);

// As tape_read, for a reader that takes a block's bytes as a stream (a
// digest), without a buffer of the block's size: a block of at most max
// bytes is handed to take(ctx, p, len) in pieces, in order: from a SIMH
// image straight from its read-ahead window, or through buf, n bytes at a
// time.
// Returns the block's length once take() has had all of it; 0 and -1 as
// tape_read() (a block longer than max fails as one longer than n there).
// A take() that returns nonzero ends the read with -1 and the errno it set;
// so does a failed read of the image after the block was found, and the tape
// then stands after the block.  A drive reads the block into buf, which must
// hold max bytes.
ssize_t tape_read_pieces(int fd, void *buf, size_t n, size_t max, tape_piece_fn take, void *ctx);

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
tape_kind_t tape_kind(int fd);

// MTIOCTOP with a struct mtop *, MTIOCGET with a struct mtget *.  Returns 0,
// or -1 with errno set.
int tape_ioctl(int fd, unsigned long request, void *arg);

// MTIOCTOP of the operation op with count: tape_ioctl() with a struct mtop
// filled for it.
int tape_op(int fd, int op, int count);

// The bytes an image reads ahead in one system call, for the images opened
// after the call (1 MiB unless set): a program that reads one image through
// many opens at once gives each a smaller one.  A tiny window lets short
// images reach records that straddle it and records larger than it (the
// fuzz targets); 0 goes back to the default.  Returns 0, or -1 with errno
// EINVAL below 8 bytes, a word and a trailer.
int tape_image_window(size_t bytes);

// Hands every byte that an image read as a stream (a pipe, a compressed
// image) takes from its file to take(ctx, p, len), in order and once, as it
// is read and before any decompression: the file's own bytes, which pass
// only once.  For the images this thread opens after the call, on the
// thread that reads them; nullptr for none.  An image read at any offset
// (a plain file) hands nothing: its file can be read again.
void tape_stream_tap(tape_tap_fn take, void *ctx);

// After MTEOM: whether a reader that stops at two file marks in a row (with
// only bad blocks between them, or none) stops before the position, because
// recorded data follows an inner double mark, so that the files written from
// the position are reached only by reading past two marks.  1: it does, 0:
// it does not, -1: not known (no MTEOM made, or a drive, which MTEOM does
// not show the whole tape).
int tape_end_hidden(int fd);

// On an image read through a decompressor: what is left of the compressed
// stream read to its end and checked (its checksums, its length, nothing
// after it), as a reader that stops before the end of the tape's data must
// do before it calls the blocks it read sound, since the check covers the
// whole stream.  Nothing can be read after it.  Returns 0 when the stream
// holds, and on any other tape; -1 with errno EIO and the compressor's
// reason in tape_reason() when it does not.
int tape_check_stream(int fd);

// Releases the tape and closes the descriptor; data written to an image is on
// the disc when it returns.
int tape_close(int fd);

// Fills *met (struct tape_met, tape/types.h) for the last tape_read() on
// fd.  Returns 0, or -1 with errno
// EBADF when fd is no tape of the layer.
int tape_last(int fd, tape_met *met);

// What follows the position (struct tape_ahead, tape/types.h), for a run
// that has met two file marks in a row.  Returns 0, or -1 with errno set
// (EBADF: no tape of the layer).
int tape_look_ahead(int fd, tape_ahead *ahead, bool count);

// Writes a block recorded as bad, with the n bytes recovered of it (none
// when n is 0), where the tape stands, as an image records it (class 8).
// Returns n; -1 with errno ENOTSUP on what cannot record one (a drive, a
// disc file) and nothing written, or -1 with errno set when the write failed
// (an image is cut back as for any record).
ssize_t tape_write_bad(int fd, const void *buf, size_t n);

// A read that fails at a bad block on a drive is tried again up to n times
// before it is reported (0, the default: never): back over that block, and
// read it once more.  An image's bad record is what it is: nothing changes
// there.  tape_last() tells the tries.  Returns 0, or -1 with errno set.
int tape_rereads(int fd, int n);

// Tells fn(ctx, n) of each read of a bad block that fails while the layer
// tries it again (tape_rereads()), as it fails and before the next try: n is
// 0 for the read that met the block, then the number of the try.  For a run
// that keeps the tries it has made as they are made.  fn nullptr: none.
// Returns 0, or -1 with errno EBADF when fd is no tape of the layer.
int tape_on_try(int fd, tape_try_fn fn, void *ctx);
