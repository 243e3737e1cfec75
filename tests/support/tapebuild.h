// Tape images for the tests, built from a readable description.
//
// A description is a list of tokens separated by white space:
//   N          a good record of N bytes of the pattern (see pattern())
//   NxK        K such records of N bytes
//   "text"     a good record holding text (no white space; \xHH escapes)
//   FM         a tape mark (file mark)
//   BAD        a bad record with nothing recovered (0x80000000, framed like
//              a record of no bytes: the word twice)
//   BADWORD    the same as the word 0x80000000 alone, as some writers put it
//   BAD:N      a bad record (class 8) with N > 0 recovered bytes
//   UNREAD     a bad record holding unreadable_mark: on an image a bad record
//              like any other, on the fake driver an unreadable stretch
//   MARGINAL:K:N  a marginal block of N >= 16 bytes: on an image a bad record
//              holding the block (marginal_data()), on the fake driver and
//              the emulated drive a block whose first K reads fail
//   GAP        an erase gap;  HALF  a half gap (followed by an erase gap)
//   PRIV       a private marker (class 7);  PREC:N  a private record of N bytes
//   EOM        the end-of-medium word
// Damage, for the reader's failure paths:
//   TRUNC:N    the header of an N-byte record and only part of its data; the
//              image ends there
//   MISMATCH:N an N-byte record whose trailer differs from its header
//   RAW:hex    these bytes as they stand
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tb {

// The bytes of an UNREAD record, the payload by which the emulated drive of
// the drive tests (tests/drive/tgt-ssc.patch) knows an unreadable stretch.
inline constexpr std::string_view unreadable_mark{"TGT-UNREADABLE\0\0", 16};

// A marginal block begins with this and its K as four decimal digits: the
// emulated drive fails its first K reads as it fails a bad block's, and
// reads it from then on.
inline constexpr std::string_view marginal_mark{"TGT-MARGINAL", 12};
constexpr size_t marginal_head = 16;  // the mark and the four digits

// The N bytes of a marginal block that fails K reads; the bytes after its
// head are those of pattern record k.
std::string marginal_data(int fails, size_t len, int k);
// The reads a marginal block's bytes fail, -1 when they are no marginal block.
int marginal_fails(std::string_view data);

// The bytes of the k-th pattern record of a description (k counts the N
// records from 0, in order; NxK counts as K of them).
std::string pattern(int k, size_t len);

// The token of a good record holding exactly these bytes (a RAW token that
// frames them), so that two images built from descriptions hold the same
// bytes where they are meant to.
std::string record_token(std::string_view bytes);

// The image of a description.  Throws std::invalid_argument on a bad token.
std::string build(std::string_view desc);

struct object {
  enum kind_t { record, mark, bad, damage } kind;
  std::string data;  // the bytes of a record (good or bad)
};

// The objects of an image, in order, up to the end of medium or the end of
// the file; gaps and private objects are left out; damage ends the list.
std::vector<object> parse(std::string_view image);

// A description of an image's objects: record lengths, FM, BAD, DAMAGE.
// Pattern contents are not checked; compare parse() results for bytes.
std::string describe(std::string_view image);

// The good records' bytes between the marks: one string per tape file (the
// last one is what follows the last mark).
std::vector<std::string> files(std::string_view image);

// Writes the image of a description at path in the format the tape layer
// gives a blank image of that name: AWS for a name ending .aws, HET (zlib)
// for .het, SIMH otherwise (then as build() makes it).  The records and
// marks of the description are written through the layer, the same bytes
// as build() puts in them; a description holding anything else (bad
// records, gaps, damage) throws std::invalid_argument, as AWS and HET hold
// no such thing.
void write_as(const std::string &path, std::string_view desc);

// describe() of the image at path in any format the tape layer reads, read
// through the layer: record lengths, FM, BAD or BAD:N, and DAMAGE (or
// FAILED, a read that failed otherwise) where the reading stops.
std::string describe_tape(const std::string &path);

}  // namespace tb
