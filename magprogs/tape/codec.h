// A codec: how one image format lays objects out in bytes.  It makes out
// the object at an offset of its source (and, for the formats written, puts
// objects into bytes); the one image tape (tape/image_tape.h) moves over
// the objects, whatever the format.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>

#include "tape/object.h"
#include "tape/put_batch.h"
#include "tape/source.h"

// Good records of one length, one after the other, that a fast path takes
// without the general decoding of look(): the first one's length, where its
// bytes are at hand (nullptr: not read, as a pass by its framing alone
// leaves them) and the offset after it; the count of them in a row, each
// `step` bytes after the one before (a card image is a few such runs per
// window, made out without storing anything per record).
struct plain_run {
  const unsigned char *data = nullptr;
  uint32_t len = 0;
  off_t next = 0;
  uint32_t count = 1;
  uint32_t step = 0;
};

class codec {
 public:
  codec(byte_source &src, const char *format) : src_(src), format_(format), file_(src.seekable()) {}
  virtual ~codec() = default;
  codec(const codec &) = delete;
  codec &operator=(const codec &) = delete;

  // Makes out the object at pos, which follows an object whose tail was
  // `before`; the bytes of a block of at most n bytes go to buf when buf is
  // not null (and those recovered of a bad block, where the format records
  // them and o.recovered says so).  Returns 0, or -1 with errno set when
  // the source failed (damage is an object, not a failure); o.kind and
  // o.len then tell how far it got.
  virtual int look(off_t pos, uint32_t before, tape_object &o, unsigned char *buf, size_t n) = 0;

  // The fast paths, for the formats that have them (on a file).  The good
  // records of at most n bytes that follow one another from pos and that
  // the source's window holds whole, framing and all: in runs of one
  // length, at most max runs into run, the count of runs returned.  Where
  // the window holds none, with `words` (for a reader that needs no bytes),
  // the one good record that its framing alone shows, its bytes not read
  // (data nullptr), as a run of one.  0 for anything else, which look()
  // decides.  The reads and the motions of the image tape take them; a
  // plain record leaves the tail before it as it was.
  virtual size_t plain_ahead(off_t /*pos*/, size_t /*n*/, plain_run * /*run*/, size_t /*max*/, bool /*words*/) {
    return 0;
  }

  // Whether a block's bytes lie in the image as they are read, at
  // tape_object::data, for a reader that takes them uncopied.
  virtual bool bytes_in_place() const { return false; }
  // Whether a reading that meets damage gives the words of o.why as the
  // reason of its failure (tape_reason()).
  virtual bool tells_damage() const { return true; }
  // AWS: a record met so far was compressed (the image is HET).
  virtual bool compressed_seen() const { return false; }
  // The format's name as tape_format_name() gives it: the one it was made
  // for, unless the records read tell another.
  virtual const char *format_name() const { return format_; }
  // The image changes at and after the position: what the codec keeps of
  // what it read there is gone.
  virtual void forget() {}

  // The formats written (tape_format::writes): the bytes of a block, a
  // mark or a bad block put into out, after an object whose tail was `tail`
  // (updated).  -1 with errno set (and a reason where there is one) when
  // the format cannot hold it.
  virtual int put_block(const unsigned char * /*p*/, size_t /*n*/, uint32_t & /*tail*/, put_batch & /*out*/) {
    errno = ENOTSUP;
    return -1;
  }
  // The blocks of lens[0..count) from p on, each as put_block() puts it and
  // ended in out, until out is full: how many were put.  A block of no
  // bytes or of more than most, or one the format cannot hold, ends them
  // with failed set to the errno.
  virtual size_t put_blocks(const unsigned char *p, const uint32_t *lens, size_t count, uint64_t most, uint32_t &tail,
                            put_batch &out, int &failed) {
    return put_each(p, lens, count, most, tail, out, failed,
                    [&](const unsigned char *q, size_t n) { return put_block(q, n, tail, out); });
  }
  virtual int put_mark(uint32_t & /*tail*/, put_batch & /*out*/) {
    errno = ENOTSUP;
    return -1;
  }
  // Whether the format records a bad block (put_bad()).
  virtual bool records_bad() const { return false; }
  virtual int put_bad(const unsigned char * /*p*/, size_t /*n*/, put_batch & /*out*/) {
    errno = ENOTSUP;
    return -1;
  }
  // The longest block the format holds.
  virtual uint64_t max_block() const { return 0x00FFFFFF; }

  // The image's name, for the words of a note or a reason.
  void name(const std::string &n) { name_ = n; }

 protected:
  // The start of a look(): o made anew at pos, and the first k bytes there
  // in p (got of them).  1 where there are bytes, 0 at the end of the
  // image (o then says so), -1 with errno set when the source failed.
  int first_bytes(off_t pos, size_t k, tape_object &o, const unsigned char *&p, size_t &got) {
    o = tape_object{};
    o.next = pos;
    got = 0;
    p = src_.at(pos, k, got);
    if (!p) return -1;
    return got == 0 ? 0 : 1;
  }
  // o made damage at byte `at`, for the reason why; 0, the look's result.
  static int damage(tape_object &o, off_t at, const std::string &why) {
    o.kind = tape_object::damage;
    o.at = at;
    o.why = "damage at byte " + std::to_string(at) + ": " + why;
    return 0;
  }
  // put_blocks() with put(q, n) putting one block: 0, or -1 with errno set.
  template <class Put>
  static size_t put_each(const unsigned char *p, const uint32_t *lens, size_t count, uint64_t most, uint32_t &tail,
                         put_batch &out, int &failed, Put put) {
    size_t k = 0;
    for (; k < count && !out.full(); ++k) {
      if (lens[k] == 0 || lens[k] > most) {
        failed = EINVAL;  // no record of that length; the engine never asks for one
        break;
      }
      if (put(p, lens[k]) < 0) {
        failed = errno;
        break;
      }
      out.end_object(tail);
      p += lens[k];
    }
    return k;
  }

  byte_source &src_;
  const char *format_;  // the name of the format it was made for
  const bool file_;   // the source is a file, read at any offset
  std::string name_;  // the image's path
};
