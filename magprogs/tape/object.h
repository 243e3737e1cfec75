// What lies on an image, as a codec makes it out, and a position on it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

// What lies at an offset of an image.
struct tape_object {
  enum kind_t {
    mark,    // a file mark
    block,   // a good record of `len` bytes
    bad,     // a record recorded as bad
    skip,    // a gap, a private or reserved marker or record
    end,     // the end of the recorded data
    damage,  // no object can be made out: the fault is at byte `at`
    // A record longer than a stream keeps (byte_source::hold()): `len`
    // bytes, 0 when not known; the tape stays before it.
    too_long,
  } kind = end;
  uint64_t len = 0;
  off_t next = 0;     // the object after this one
  off_t at = -1;      // damage: the byte where the structure breaks
  uint32_t tail = 0;  // AWS: the length of the object's last chunk
  bool eom = false;   // end: an end-of-medium marker
  // block: where its bytes lie in the image as they are read, for a reader
  // that takes them uncopied; -1 where they are packed, cut into chunks or
  // changed on the way.
  off_t data = -1;
  // bad: the `len` bytes recovered of it are in the look's buffer.
  bool recovered = false;
  std::string why;  // damage: what is wrong there
  // damage: the record is framed soundly and only what it holds cannot be
  // taken (a HET record that unpacks to more than any tape holds): the
  // format fits, and the reading says what is wrong.
  bool framed = false;
};

// A tape position with the counts the status reports there.
struct tape_place {
  off_t pos = 0;          // offset of the next object
  int64_t fileno = 0;     // file marks between the load point and pos
  int64_t blkno = 0;      // blocks, good or bad, since the last mark or the load point
  off_t start = 0;        // where the current file begins
  off_t prev_start = -1;  // where the file before it begins; -1: not known or none
  uint32_t tail = 0;      // the tail of the object before pos (AWS)
};

// The tape has just moved past a file mark and stands at p.pos.
inline void pass_mark(tape_place &p) {
  ++p.fileno;
  p.blkno = 0;
  p.prev_start = p.start;
  p.start = p.pos;
  p.tail = 0;
}
