// Image formats besides the plain SIMH file: each a codec that makes out
// the object at an offset of its bytes (and, for those written, puts
// objects into bytes), under one tape that moves over them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tape/source.h"
#include "tape/tape_impl.h"

// What lies at an offset of an image.
struct fobj {
  enum kind_t {
    mark,    // a file mark
    block,   // a good record of `len` bytes
    bad,     // a record recorded as bad
    skip,    // a gap or a private marker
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
  std::string why;    // damage: what is wrong there
  // damage: the record is framed soundly and only what it holds cannot be
  // taken (a HET record that unpacks to more than any tape holds): the
  // format fits, and the reading says what is wrong.
  bool framed = false;
};

class codec {
 public:
  explicit codec(byte_source &src) : src_(src) {}
  virtual ~codec() = default;
  // Makes out the object at pos, which follows an object whose tail was
  // `before`; the bytes of a block (or those recovered of a bad one) of at
  // most n bytes go to buf when buf is not null.  Returns 0, or -1 with errno set when the source failed
  // (damage is an object, not a failure).
  virtual int look(off_t pos, uint32_t before, fobj &o, unsigned char *buf, size_t n) = 0;
  // AWS: a record met so far was compressed (the image is HET).
  virtual bool compressed_seen() const { return false; }
  // The formats written: the bytes of a block or a mark appended to out,
  // after an object whose tail was `tail` (updated).  -1 with errno set when
  // the format cannot hold it.
  virtual bool writes() const { return false; }
  virtual int put_block(const unsigned char * /*p*/, size_t /*n*/, uint32_t & /*tail*/,
                        std::vector<unsigned char> & /*out*/) {
    errno = ENOTSUP;
    return -1;
  }
  virtual int put_mark(uint32_t & /*tail*/, std::vector<unsigned char> & /*out*/) {
    errno = ENOTSUP;
    return -1;
  }
  // The longest block the format holds.
  virtual uint64_t max_block() const { return 0x00FFFFFF; }

 protected:
  byte_source &src_;
};

// Codecs by format name ("simh", "aws", "het", "tpc", "p7b").
struct write_opts {
  int method = 1;        // HET: 0 none, 1 zlib, 2 bzip2
  int level = 4;         // HET: the compression level
  size_t chunk = 65535;  // AWS and HET: the largest chunk
  bool strict = false;   // AWS and HET: no block over 65,535 bytes, the most Hercules reads
};
std::unique_ptr<codec> make_codec(const std::string &format, byte_source &src, const write_opts &w);

// A tape over the codec of `format`, reading (and writing) the source.
// fd is closed with the tape; `name` is the path, for the notes on stderr.
std::unique_ptr<tape_dev> fmt_tape_open(int fd, bool writing, std::unique_ptr<byte_source> src,
                                        const std::string &format, const write_opts &w, const char *name);

// The format of an open tape of the layer, for tape_format_name().
const char *fmt_tape_format(tape_dev *t, const char **compression);

// The tape of the image on fd, a regular file (or, with `stream`, a pipe
// read as it comes), in the format its contents, --format or its name
// give: a plain SIMH file is the image tape's, every other one a tape over
// a codec.  nullptr with errno set (and tape_reason()) when it is refused.
std::unique_ptr<tape_dev> format_open(int fd, const char *path, bool writing, bool stream);

std::unique_ptr<codec> simh_make(byte_source &src);
std::unique_ptr<codec> aws_make(byte_source &src, bool het, const write_opts &w);
std::unique_ptr<codec> tpc_make(byte_source &src);
std::unique_ptr<codec> p7b_make(byte_source &src);
