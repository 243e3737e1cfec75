// The words of the tape layer: what a read met, what follows the position,
// what stands behind a descriptor, and the callbacks that take a block's
// or a stream's bytes.  The types alone, for every file of the layer; the
// calls that use them are in tape/tape.h.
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

// What stands behind a descriptor (tape_kind()).
enum tape_kind_t : int {
  tape_none,    // no tape of the layer: a disc file, standard output
  tape_image,   // a tape image, of any format
  tape_device,  // a real drive
};

// Takes the bytes of a block, piece by piece (tape_read_pieces()): nonzero
// ends the read.
using tape_piece_fn = int (*)(void *ctx, const unsigned char *p, size_t len);

// Takes the bytes of a stream as they are read (tape_stream_tap()).
using tape_tap_fn = void (*)(void *ctx, const unsigned char *p, size_t len);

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
  // bad: the `length` bytes recovered of the block are in the read's buffer
  // (an image that recorded them, when they fit the read); they are not to
  // be trusted, but a copy onto an image keeps them as they are.
  bool recovered = false;
  // damage: the length to cut the image to so that it reads to its end with
  // no damage (the end of the last whole object before it); -1: not known.
  int64_t cut = -1;
  // A bad block read again (tape_rereads()): the tries made, and whether the
  // last of them read the block (the read then returned it).
  int tries = 0;
  bool reread = false;
};

// Good blocks of one size, one after the other, as tape_pass_runs() tells
// them.
struct tape_run {
  uint64_t size = 0;   // each block's bytes
  uint64_t count = 0;  // blocks in the run
};

// What follows the position, for a run that has met two file marks in a row
// and must tell whether recorded data lies beyond them.  Nothing moves: an
// image looks (and with `count` set walks to the end of its recorded data,
// counting), a drive spaces over one object and back at once, and tells only
// the kind of that object.  A pending file mark stays pending.
struct tape_ahead {
  enum kind_t : int {
    end,      // the end of the recorded data: nothing follows
    block,    // a block (on a drive: good or bad, it cannot tell)
    bad,      // a block recorded as bad (an image)
    mark,     // a file mark
    damage,   // on an image, no object can be made out
    unknown,  // a drive could not tell: spacing failed otherwise
  } next = unknown;
  // With count, on an image: what follows to the end of the recorded data
  // (or to damage); -1 where not counted or on a drive.
  int64_t blocks = -1;      // good blocks
  int64_t bytes = -1;       // their bytes
  int64_t bad_blocks = -1;  // bad blocks
  int64_t marks = -1;       // file marks
};

// Told of each failed read of a bad block while the layer tries it again
// (tape_on_try()): n is 0 for the read that met the block, then the number
// of the try.
using tape_try_fn = void (*)(void *ctx, int n);
