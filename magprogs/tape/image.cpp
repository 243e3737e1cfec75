// SIMH tape images (.tap): a regular file read and written as a tape.
//
// An image is a row of objects from byte 0, the load point.  Each begins with
// a 32-bit little-endian word, a class in bits 31-28 and a value in bits 27-0:
//   00000000            a file mark
//   00000001..00FFFFFF  a record of that many bytes: word, bytes, a pad byte
//                       when the length is odd, the same word again
//   80000000            a bad record, nothing recovered: framed like a
//                       record of no bytes (the word twice); some writers
//                       put the word alone, which reads as the same
//   8xxxxxxx            a bad record framed like a record, bytes recovered
//   class 1-6, 9-E      private and reserved records, framed like a record
//   class 7, F0000000..FFFDFFFF  private and reserved markers, one word
//   FFFEFFFF            a half gap: the next object begins two bytes on
//   FFFFFFFE            an erase gap
//   FFFFFFFF            the end of the medium: nothing after it counts
// Every other word, a record whose trailer does not match, and a word or a
// record cut off by the end of the file are damage: a read there fails and the
// tape does not move, so nothing is ever made up.
//
// Reading goes through a window of the image read ahead in one large pread,
// so that small records cost no system call of their own; a record too large
// for the window is read straight into the caller's buffer.  A write puts
// whole records (one, or the many of tape_write_blocks(), or the marks of
// one MTWEOF) with as few writevs as it takes and, when one fails, cuts the
// image back to the end of the last record written whole, so an image never
// holds a partial record.  SIGINT and its kind wait until that is done.
#include "tape/signals.h"
#include "tape/tape_impl.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

namespace {

constexpr uint32_t w_mark = 0x00000000;
constexpr uint32_t w_bad = 0x80000000;
constexpr uint32_t w_half_gap = 0xFFFEFFFF;
constexpr uint32_t w_gap = 0xFFFFFFFE;
constexpr uint32_t w_eom = 0xFFFFFFFF;
constexpr uint32_t max_record = 0x00FFFFFF;  // the longest record a standard image holds

// Read ahead per system call, for the images opened from now on.  The fuzz
// target makes it tiny (tape_image_window()), so that short images already
// reach every path of the window.
constexpr size_t least_window = 8;  // a word and a trailer
constexpr size_t default_window = 1 << 20;
size_t window_size = default_window;

// The pwritev of every write; a test's own with tape_image_pwritev().
tape_pwritev_fn image_pwritev = ::pwritev;

// Bytes that one pwritev of records copies at most, framing and short records.
constexpr size_t stage_size = 256 << 10;

// What lies at an offset of the image.
struct object {
  enum kind_t {
    mark,    // a file mark
    block,   // a good record
    bad,     // a record recorded as bad
    skip,    // a gap, a private or reserved marker or record
    end,     // the end of the recorded data: end of file or end-of-medium word
    damage,  // no object can be made out here
  } kind = end;
  uint32_t len = 0;  // bytes of a record
  bool eom = false;  // end: an end-of-medium word, not the end of the file
  off_t data = 0;    // offset of a record's bytes
  off_t next = 0;    // offset of the object after this one
};

// A tape position with the counts the status reports there.
struct place {
  off_t pos = 0;          // offset of the next object
  int64_t fileno = 0;     // file marks between the load point and pos
  int64_t blkno = 0;      // blocks, good or bad, since the last mark or the load point
  off_t start = 0;        // where the current file begins
  off_t prev_start = -1;  // where the file before it begins; -1: not known or none
};

// The tape has just moved past a file mark and stands at p.pos.
void pass_mark(place &p) {
  ++p.fileno;
  p.blkno = 0;
  p.prev_start = p.start;
  p.start = p.pos;
}

uint32_t get_word(const unsigned char *b) {
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}

void put_word(unsigned char *b, uint32_t w) {
  for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(w >> (8 * i));
}

int clamp_count(int64_t v) { return v > INT_MAX ? INT_MAX : static_cast<int>(v); }

class image_tape final : public tape_dev {
 public:
  image_tape(int fd, bool writing, off_t size)
      : fd_(fd), writing_(writing), size_(size), win_size_(window_size), win_(new unsigned char[win_size_]) {}
  ~image_tape() override {
    if (fd_ >= 0) (void)close();  // nobody is left to hear of a failure
  }

  ssize_t read(void *buf, size_t n) override { return get(buf, n, true); }
  ssize_t pass(void *buf, size_t n) override { return get(buf, n, false); }
  ssize_t read_pieces(void *buf, size_t n, size_t max, tape_piece_fn take, void *ctx) override;
  size_t pass_blocks(size_t n, size_t max, uint64_t &bytes) override;
  ssize_t write(const void *buf, size_t n) override;
  size_t write_blocks(const unsigned char *buf, const uint32_t *lens, size_t count) override;
  void write_behind() override;
  tape_kind_t kind() const override { return tape_image; }
  int look_ahead(tape_ahead &ahead, bool count) override;
  ssize_t write_bad(const void *buf, size_t n) override;
  int end_hidden() const override { return hidden_; }
  int op(const struct mtop &op) override;
  int status(struct mtget &st) override;
  int close() override;

 private:
  size_t ensure(off_t off, size_t len);
  int word_direct(off_t off, uint32_t &w);
  bool header_at(off_t off, uint32_t &w);
  bool longer_than_window(uint32_t w) const;
  uint32_t plain_by_words(size_t n);
  int look(off_t pos, object &o);
  uint32_t plain_record(size_t n) const;
  ssize_t get(void *buf, size_t n, bool copy, bool by_words = true);
  // Out of line, so that the common case in get() stays small.
  [[gnu::noinline]] ssize_t decode(void *buf, size_t n, bool copy);
  off_t whole_end(off_t at);
  int fetch(const object &o, void *buf, bool copy);
  int cut_at(off_t at);
  size_t put_out(off_t at, struct iovec *iov, int cnt, size_t total);
  int put(off_t at, struct iovec *iov, int cnt, size_t total);
  void cut_back(off_t at);
  int put_marks(int64_t count);
  int forward_files(int count);
  int end_of_data();
  int back_to_file(int count);

  int fd_;                                  // the image, open O_RDWR when writing_, else O_RDONLY
  bool writing_;                            // open for writing: exclusively locked, writes allowed
  off_t size_;                              // the image's length, kept up to date by our writes
  place cur_;                               // where the tape stands
  size_t win_size_;                         // bytes of the window, as window_size stood at the open
  std::unique_ptr<unsigned char[]> win_;    // read-ahead window, allocated once
  std::unique_ptr<unsigned char[]> stage_;  // framing and short records on their way out, allocated when first written
  off_t win_off_ = 0;                       // image offset of win_[0]
  size_t win_len_ = 0;                      // valid bytes in win_
  // Where the last read met a file mark, which stays in front of the tape
  // until MTFSF passes it; -1 once the tape has moved or been written.
  off_t mark_met_ = -1;
  // The word read along with the last trailer that plain_by_words() read:
  // the header of the object after that record.  -1: none.
  off_t next_hdr_pos_ = -1;
  uint32_t next_hdr_ = 0;
  int hidden_ = -1;  // tape_end_hidden(): -1 until an MTEOM
};

// A pass that does not need a record's bytes reads the record's two length
// words alone when the record is at least this long: one small read per
// record then costs less than copying the bytes into the window (measured:
// a scan of 4 KiB records in 0.84 of the time, of 8 KiB records in 0.49; of
// 2 KiB records in 1.4, where the window wins).
constexpr uint32_t words_from = 4096;

// Makes [off, off + len) available in the window as far as the image holds
// it, reading ahead from off when it is not there yet.  Returns the bytes
// available from off (less than len only at the end of the image), or
// (size_t)-1 with errno set when the image cannot be read.
size_t image_tape::ensure(off_t off, size_t len) {
  if (off >= size_) return 0;
  if (static_cast<uint64_t>(size_ - off) < len) len = static_cast<size_t>(size_ - off);
  if (off >= win_off_ && off + static_cast<off_t>(len) <= win_off_ + static_cast<off_t>(win_len_)) return len;
  win_len_ = 0;
  win_off_ = off;
  size_t want = win_size_;
  if (static_cast<uint64_t>(size_ - off) < want) want = static_cast<size_t>(size_ - off);
  while (win_len_ < want) {
    ssize_t r = ::pread(fd_, win_.get() + win_len_, want - win_len_, off + static_cast<off_t>(win_len_));
    if (r < 0) {
      if (errno == EINTR) continue;
      win_len_ = 0;
      return static_cast<size_t>(-1);
    }
    if (r == 0) break;  // the image is shorter than it was: what is there counts
    win_len_ += static_cast<size_t>(r);
  }
  return len < win_len_ ? len : win_len_;
}

// The word at off: 1 when the image holds a whole word there, 0 when it does
// not, -1 with errno set when the image cannot be read.  From the window when
// it holds the word, else read on its own, so that the window stays where it
// is: a record's trailer that the window does not hold is that of a record
// longer than the window, and not worth a window of its own.
int image_tape::word_direct(off_t off, uint32_t &w) {
  if (off >= win_off_ && off + 4 <= win_off_ + static_cast<off_t>(win_len_)) {
    w = get_word(win_.get() + (off - win_off_));
    return 1;
  }
  if (off + 4 > size_) return 0;
  unsigned char b[4];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t r = ::pread(fd_, b + got, sizeof b - got, off + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) return 0;  // the image is shorter than it was
    got += static_cast<size_t>(r);
  }
  w = get_word(b);
  return 1;
}

// The header word at off, for plain_by_words(): from the word read along with
// the last trailer, from the window, or read on its own.  false when it
// cannot be had so cheaply or not at all; decode() then decides.
bool image_tape::header_at(off_t off, uint32_t &w) {
  if (off == next_hdr_pos_) {
    w = next_hdr_;
    return true;
  }
  return word_direct(off, w) == 1;
}

// A pass over a good record of at least words_from and at most n bytes by
// its length words alone: its header, then its trailer read together with
// the word after it.  Its length, or 0 when it is anything else, which
// decode() then decides as always (damage included).
uint32_t image_tape::plain_by_words(size_t n) {
  uint32_t w = 0;
  if (!header_at(cur_.pos, w) || w < words_from || w > max_record || w > n) return 0;
  const off_t trailer = cur_.pos + 4 + static_cast<off_t>(w + (w & 1));
  unsigned char b[8];
  const size_t want = trailer + 8 <= size_ ? 8 : 4;
  ssize_t r;
  do r = ::pread(fd_, b, want, trailer);
  while (r < 0 && errno == EINTR);
  if (r < 4 || get_word(b) != w) return 0;
  if (r == 8) {
    next_hdr_pos_ = trailer + 4;
    next_hdr_ = get_word(b + 4);
  }
  return w;
}

// Whether the word w begins an object framed like a record (good, bad,
// private or reserved): anything but a mark, a marker or an illegal word.
bool framed(uint32_t w) {
  const uint32_t cls = w >> 28;
  return !(w == w_mark || cls == 7 || cls == 0xF || (cls == 0 && w > max_record));
}

// Whether the word w begins an object framed like a record that is too long
// for the window, header and trailer included.
bool image_tape::longer_than_window(uint32_t w) const {
  const uint32_t n = w & 0x0FFFFFFF;
  return framed(w) && 8 + size_t{n} + (n & 1) > win_size_;
}

// Decodes the object at pos.  Returns 0, or -1 with errno set when the image
// cannot be read (damage is an object, not a failure).
int image_tape::look(off_t pos, object &o) {
  o = object{};
  o.next = pos;
  uint32_t w = 0;
  // The window is filled for records that fit it.  A record longer than the
  // window goes straight into the caller's buffer, and a file mark or marker
  // is its word alone: their word is read by itself, and the window is
  // neither filled nor touched (which keeps the memory of a run small).
  const int alone = word_direct(pos, w);
  if (alone < 0) return -1;
  if (alone == 0 || (framed(w) && !longer_than_window(w))) {
    size_t got = ensure(pos, 4);
    if (got == static_cast<size_t>(-1)) return -1;
    if (got == 0) {
      o.kind = object::end;
      return 0;
    }
    if (got < 4) {
      o.kind = object::damage;  // a word cut off by the end of the file
      return 0;
    }
    w = get_word(win_.get() + (pos - win_off_));
  }
  uint32_t cls = w >> 28;
  if (w == w_mark) {
    o.kind = object::mark;
    o.next = pos + 4;
    return 0;
  }
  if (w == w_eom) {
    o.kind = object::end;
    o.eom = true;
    return 0;
  }
  if (w == w_gap || cls == 7 || (cls == 0xF && w <= 0xFFFDFFFF)) {
    o.kind = object::skip;
    o.next = pos + 4;
    return 0;
  }
  if (w == w_half_gap) {
    o.kind = object::skip;
    o.next = pos + 2;
    return 0;
  }
  if (cls == 0xF || (cls == 0 && w > max_record)) {
    o.kind = object::damage;  // an illegal marker
    return 0;
  }
  // A record framed by its length word at both ends.
  uint32_t n = w & 0x0FFFFFFF;
  off_t padded = pos + 4 + n + (n & 1);
  // One read ahead from pos covers a record that fits the window, so its
  // bytes and its trailer are then at hand together.
  if (size_t total = 8 + size_t{n} + (n & 1); total <= win_size_) {
    if (ensure(pos, total) == static_cast<size_t>(-1)) return -1;
  }
  uint32_t t = 0;
  int r = word_direct(padded, t);
  if (r < 0) return -1;
  if (r > 0 && t == w) {
    o.next = padded + 4;
  } else if (n & 1) {
    r = word_direct(pos + 4 + n, t);  // written without the pad byte (E11)?
    if (r < 0) return -1;
    if (r == 0 || t != w) {
      o.kind = object::damage;
      return 0;
    }
    o.next = pos + 8 + n;
  } else if (w == w_bad) {
    // The marker alone, with no trailer: a bad record all the same.
    o.kind = object::bad;
    o.next = pos + 4;
    return 0;
  } else {
    o.kind = object::damage;  // cut off, or a trailer that does not match
    return 0;
  }
  o.len = n;
  o.data = pos + 4;
  o.kind = cls == 0 ? object::block : cls == 8 ? object::bad : object::skip;
  return 0;
}

// Most reads meet a good record of at most n bytes that the window holds
// whole, header and trailer matching: its length, taken without the general
// decoding of decode(), which decides everything else (and the same for
// this case).  0 when it is something else.
uint32_t image_tape::plain_record(size_t n) const {
  const off_t at = cur_.pos - win_off_;
  if (cur_.pos < win_off_ || at + 8 > static_cast<off_t>(win_len_)) return 0;
  const unsigned char *p = win_.get() + at;
  const uint32_t w = get_word(p);
  const size_t padded = size_t{w} + (w & 1);
  if (w == w_mark || w > max_record || w > n || at + static_cast<off_t>(8 + padded) > static_cast<off_t>(win_len_))
    return 0;
  return get_word(p + 4 + padded) == w ? w : 0;
}

// A read (copy), or a pass that needs no bytes; a pass that is not by_words
// leaves the bytes of a record that fits the window in the window.
ssize_t image_tape::get(void *buf, size_t n, bool copy, bool by_words) {
  uint32_t w = plain_record(n);
  if (w == 0 && !copy && by_words) w = plain_by_words(n);
  if (w != 0) {
    last_ = tape_met{tape_met::block, w, cur_.pos, size_};
    if (copy) std::memcpy(buf, win_.get() + (cur_.pos - win_off_) + 4, w);
    cur_.pos += static_cast<off_t>(8 + w + (w & 1));
    ++cur_.blkno;
    return static_cast<ssize_t>(w);
  }
  return decode(buf, n, copy);
}

// A pass that leaves the record's bytes in the window when they fit it,
// handed over from there; the bytes of a longer record are read after it,
// into buf.
ssize_t image_tape::read_pieces(void *buf, size_t n, size_t max, tape_piece_fn take, void *ctx) {
  const ssize_t r = get(buf, max, false, false);
  if (r <= 0) return r;
  const size_t len = static_cast<size_t>(r);
  const off_t data = last_.offset + 4;  // after the header word
  size_t done = 0;
  if (data >= win_off_ && data < win_off_ + static_cast<off_t>(win_len_)) {
    done = std::min(static_cast<size_t>(win_off_ + static_cast<off_t>(win_len_) - data), len);
    if (take(ctx, win_.get() + (data - win_off_), done) != 0) return -1;
  }
  while (done < len) {
    ssize_t got = ::pread(fd_, buf, std::min(n, len - done), data + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = EIO;  // the image shrank under us; its trailer was there a moment ago
      last_.kind = tape_met::failed;
      return -1;
    }
    if (take(ctx, static_cast<const unsigned char *>(buf), static_cast<size_t>(got)) != 0) return -1;
    done += static_cast<size_t>(got);
  }
  return r;
}

size_t image_tape::pass_blocks(size_t n, size_t max, uint64_t &bytes) {
  size_t k = 0;
  for (uint32_t w; k < max && ((w = plain_record(n)) != 0 || (w = plain_by_words(n)) != 0); ++k) {
    last_ = tape_met{tape_met::block, w, cur_.pos, size_};
    bytes += w;
    cur_.pos += static_cast<off_t>(8 + w + (w & 1));
  }
  cur_.blkno += static_cast<int64_t>(k);
  return k;
}

// get() for every object it does not take itself.
ssize_t image_tape::decode(void *buf, size_t n, bool copy) {
  for (;;) {
    object o;
    last_ = tape_met{};
    last_.offset = cur_.pos;
    last_.size = size_;
    if (look(cur_.pos, o) < 0) {
      last_.kind = tape_met::failed;
      return -1;
    }
    switch (o.kind) {
      case object::skip: cur_.pos = o.next; continue;
      case object::mark:  // the tape stays at the mark: only MTFSF passes it
        last_.kind = tape_met::mark;
        mark_met_ = cur_.pos;
        return 0;
      case object::end: last_.kind = o.eom ? tape_met::eom : tape_met::end; return 0;
      case object::damage:
        last_.kind = tape_met::damage;
        last_.cut = whole_end(cur_.pos);
        errno = EIO;
        return -1;
      case object::bad:
        last_.kind = tape_met::bad;
        last_.length = o.len > 0 ? static_cast<int64_t>(o.len) : -1;
        // What was recovered of the block goes to the reader when it fits,
        // for a copy onto an image to keep.
        if (copy && o.len > 0 && o.len <= n && fetch(o, buf, true) == 0) last_.recovered = true;
        cur_.pos = o.next;
        ++cur_.blkno;
        errno = EIO;
        return -1;
      case object::block: break;
    }
    last_.length = o.len;
    if (o.len > n) {
      last_.kind = tape_met::too_long;
      errno = ENOMEM;  // the block stays where it is for a larger read
      return -1;
    }
    last_.kind = tape_met::failed;  // until the bytes are in buf
    if (fetch(o, buf, copy) < 0) return -1;
    cur_.pos = o.next;
    ++cur_.blkno;
    last_.kind = tape_met::block;
    return static_cast<ssize_t>(o.len);
  }
}

// The end of the last whole object before the damage at `at`: an image cut
// there reads to its end with no damage.  A half gap is no whole object, as
// an image cut after one ends in half of its word.  Everything from the start
// of the file to `at` was read whole once, so a scan from there finds the
// same objects; -1 when the image cannot be read again.
off_t image_tape::whole_end(off_t at) {
  off_t end = cur_.start;
  for (off_t p = cur_.start; p < at;) {
    object o;
    if (look(p, o) < 0) return -1;
    if (o.kind == object::damage || o.kind == object::end) break;
    const bool half_gap = o.kind == object::skip && o.next == p + 2;
    p = o.next;
    if (!half_gap) end = p;
  }
  return end;
}

// Copies the bytes of the record o into buf: from the window, where look()
// has just put a record that fits it (without copy only seeing that they are
// still there), else straight from the image (without copy nothing).
// Returns 0, or -1 with errno set.
int image_tape::fetch(const object &o, void *buf, bool copy) {
  if (static_cast<uint64_t>(o.next - o.data) + 4 <= win_size_) {
    size_t got = ensure(o.data, o.len);
    if (got == static_cast<size_t>(-1)) return -1;
    if (got < o.len) {
      errno = EIO;  // the image shrank under us
      return -1;
    }
    if (copy) std::memcpy(buf, win_.get() + (o.data - win_off_), o.len);
    return 0;
  }
  // Larger than the window: straight into the caller's buffer, after the
  // part of it that the window may hold.  A pass needs nothing of it: look()
  // has checked its trailer.
  if (!copy) return 0;
  size_t done = 0;
  if (o.data >= win_off_ && o.data < win_off_ + static_cast<off_t>(win_len_)) {
    done = std::min(static_cast<size_t>(win_off_ + static_cast<off_t>(win_len_) - o.data), size_t{o.len});
    std::memcpy(buf, win_.get() + (o.data - win_off_), done);
  }
  while (done < o.len) {
    ssize_t r = ::pread(fd_, static_cast<unsigned char *>(buf) + done, o.len - done, o.data + static_cast<off_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) {
      errno = EIO;  // the image shrank under us; its trailer was there a moment ago
      return -1;
    }
    done += static_cast<size_t>(r);
  }
  return 0;
}

// What follows the position, and with count all that follows to the end of
// the recorded data or to damage.  A mark the last read met is still in front
// of the tape: what follows it is asked for.
int image_tape::look_ahead(tape_ahead &ahead, bool count) {
  off_t pos = cur_.pos;
  object o;
  if (mark_met_ == pos) {
    if (look(pos, o) < 0) return -1;
    if (o.kind == object::mark) pos = o.next;
  }
  int64_t blocks = 0, bytes = 0, bad = 0, marks = 0;
  bool first = true;
  for (;;) {
    if (look(pos, o) < 0) return -1;
    tape_ahead::kind_t k = tape_ahead::end;
    switch (o.kind) {
      case object::skip: pos = o.next; continue;
      case object::end: k = tape_ahead::end; break;
      case object::damage: k = tape_ahead::damage; break;
      case object::mark:
        k = tape_ahead::mark;
        ++marks;
        break;
      case object::block:
        k = tape_ahead::block;
        ++blocks;
        bytes += o.len;
        break;
      case object::bad:
        k = tape_ahead::bad;
        ++bad;
        break;
    }
    if (first) ahead.next = k;
    first = false;
    if (!count || k == tape_ahead::end || k == tape_ahead::damage) break;
    pos = o.next;
  }
  if (count) {
    ahead.blocks = blocks;
    ahead.bytes = bytes;
    ahead.bad_blocks = bad;
    ahead.marks = marks;
  }
  return 0;
}

// A bad record of the n bytes recovered, framed as a record of class 8; with
// none, the marker twice, as a record of no bytes.
ssize_t image_tape::write_bad(const void *buf, size_t n) {
  if (!writing_) {
    errno = EBADF;
    return -1;
  }
  if (n > max_record) {
    errno = EINVAL;
    return -1;
  }
  const uint32_t w = w_bad | static_cast<uint32_t>(n);
  unsigned char head[4], tail[5] = {};
  put_word(head, w);
  const size_t pad = n & 1;
  put_word(tail + pad, w);
  std::array<struct iovec, 3> iov{{{head, 4}, {const_cast<void *>(buf), n}, {tail, 4 + pad}}};
  const size_t total = 8 + n + pad;
  mark_met_ = -1;
  if (put(cur_.pos, iov.data(), static_cast<int>(iov.size()), total) < 0) return -1;
  cur_.pos = size_;
  ++cur_.blkno;
  return static_cast<ssize_t>(n);
}

// Cuts the image at `at`, where writing begins (all that followed is gone,
// as on a tape).  Returns 0, or -1 with errno set.
int image_tape::cut_at(off_t at) {
  win_len_ = 0;  // what the window holds is about to change
  next_hdr_pos_ = -1;
  if (at < size_) {
    if (::ftruncate(fd_, at) < 0) return -1;
    size_ = at;
  }
  return 0;
}

// After a failed write: cuts the image back to `at`, where its last whole
// object ends, so that it holds no partial one.  The write's error stays
// the one reported (errno is kept).  Should the cut fail as well, the image
// keeps its real length, and what is left of the object reads as damage,
// never as data.
void image_tape::cut_back(off_t at) {
  const int e = errno;
  struct stat sb {};
  if (::ftruncate(fd_, at) == 0) size_ = at;
  else if (::fstat(fd_, &sb) == 0) size_ = sb.st_size;
  errno = e;
}

// Writes the total bytes of iov at `at`.  Returns the bytes written: total,
// or fewer with errno set when the writing failed there.  The caller cuts
// the image back to where its last whole object ends.
size_t image_tape::put_out(off_t at, struct iovec *iov, int cnt, size_t total) {
  size_t done = 0;
  while (done < total) {
    ssize_t r = image_pwritev(fd_, iov, cnt, at + static_cast<off_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r == 0) errno = ENOSPC;
      return done;
    }
    done += static_cast<size_t>(r);
    // A short write (disc full, size limit): go on with the rest, so that
    // the next call reports why.
    for (size_t k = static_cast<size_t>(r); k > 0;) {
      if (k >= iov->iov_len) {
        k -= iov->iov_len;
        ++iov;
        --cnt;
      } else {
        iov->iov_base = static_cast<char *>(iov->iov_base) + k;
        iov->iov_len -= k;
        k = 0;
      }
    }
  }
  return done;
}

// Cuts the image at `at` and writes the total bytes of iov there.  On any
// failure the image is cut back to `at` and -1 returned with the write's
// errno, so that no partial object is left behind.
int image_tape::put(off_t at, struct iovec *iov, int cnt, size_t total) {
  tape_signal_hold hold;  // a record cut off by Ctrl-C would be damage
  if (cut_at(at) < 0) return -1;
  if (put_out(at, iov, cnt, total) < total) {
    cut_back(at);
    return -1;
  }
  size_ = at + static_cast<off_t>(total);
  return 0;
}

ssize_t image_tape::write(const void *buf, size_t n) {
  if (!writing_) {
    errno = EBADF;
    return -1;
  }
  if (n == 0) return 0;  // a zero-length record would read back as a file mark
  if (n > max_record) {
    errno = EINVAL;
    return -1;
  }
  const uint32_t len = static_cast<uint32_t>(n);
  return write_blocks(static_cast<const unsigned char *>(buf), &len, 1) == 1 ? static_cast<ssize_t>(n) : -1;
}

// The records one after another from the position, each framed by its
// length word at both ends, with a pad byte after an odd length.  The
// framing, and the bytes of short records, are copied into the stage, the
// bytes of longer records are written straight from buf: for the system a
// piece of a writev costs more than copying a short record does.
size_t image_tape::write_blocks(const unsigned char *buf, const uint32_t *lens, size_t count) {
  if (!writing_) {
    errno = EBADF;
    return 0;
  }
  if (count == 0) return 0;
  constexpr uint32_t copied_below = 4096;  // records shorter than this are copied
  constexpr int max_iov = 1024;            // IOV_MAX
  tape_signal_hold hold;                   // a record cut off by Ctrl-C would be damage
  mark_met_ = -1;
  if (cut_at(cur_.pos) < 0) return 0;
  if (!stage_) stage_.reset(new unsigned char[stage_size]);
  std::array<struct iovec, max_iov> iov;
  off_t end = cur_.pos;  // where the records written whole end
  size_t whole = 0;
  int failed = 0;  // errno of a failure
  while (whole < count && failed == 0) {
    // One pwritev: records whole .. last - 1.
    int cnt = 0;
    size_t total = 0, used = 0;
    bool open_run = false;         // iov[cnt - 1] is the stage's and grows with it
    auto staged = [&](size_t k) {  // k more bytes put in the stage
      if (!open_run) iov[cnt++] = {stage_.get() + used, 0};
      open_run = true;
      iov[cnt - 1].iov_len += k;
      used += k;
      total += k;
    };
    size_t last = whole;
    for (; last < count; ++last) {
      const uint32_t len = lens[last];
      if (len == 0 || len > max_record) {
        failed = EINVAL;  // no record of that length; the engine never asks for one
        break;
      }
      const bool copied = len < copied_below;
      if (used + 9 + (copied ? len : 0) > stage_size || cnt + 3 > max_iov) break;
      unsigned char *q = stage_.get() + used;
      put_word(q, len);
      size_t k = 4;
      if (copied) {
        std::memcpy(q + k, buf, len);
        k += len;
      } else {
        staged(k);
        iov[cnt++] = {const_cast<unsigned char *>(buf), len};
        total += len;
        open_run = false;
        q += k;
        k = 0;
      }
      if (len & 1) q[k++] = 0;
      put_word(q + k, len);
      staged(k + 4);
      buf += len;
    }
    if (last == whole) break;
    const size_t done = put_out(end, iov.data(), cnt, total);
    if (done < total) failed = errno;
    const off_t reached = end + static_cast<off_t>(done);
    for (; whole < last; ++whole) {
      const off_t next = end + static_cast<off_t>(8 + size_t{lens[whole]} + (lens[whole] & 1));
      if (next > reached) break;
      end = next;
    }
  }
  // After a failure the image is cut back to the last whole record.
  if (failed != 0) {
    errno = failed;
    cut_back(end);
  } else {
    size_ = end;
  }
  cur_.pos = end;
  cur_.blkno += static_cast<int64_t>(whole);
  return whole;
}

void image_tape::write_behind() {
  // Only a hint: the sync at the next mark or at close is what counts.
  (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

// Writes count file marks at the position, all of them or none.
int image_tape::put_marks(int64_t count) {
  tape_signal_hold hold;  // over all the writes and the cut-back
  static constexpr std::array<unsigned char, 4096> zeros{};
  constexpr int64_t per_iov = zeros.size() / 4;
  std::array<struct iovec, 16> iov{};
  off_t at = cur_.pos;
  int64_t left = count;
  off_t where = at;
  while (left > 0) {
    int cnt = 0;
    size_t total = 0;
    while (left > 0 && cnt < static_cast<int>(iov.size())) {
      int64_t k = left < per_iov ? left : per_iov;
      iov[cnt].iov_base = const_cast<unsigned char *>(zeros.data());
      iov[cnt].iov_len = static_cast<size_t>(k) * 4;
      total += iov[cnt].iov_len;
      left -= k;
      ++cnt;
    }
    if (put(where, iov.data(), cnt, total) < 0) {
      if (where != at) cut_back(at);  // all or none
      return -1;
    }
    where = size_;
  }
  if (count > 0) {
    cur_.prev_start = count == 1 ? cur_.start : size_ - 4;
    cur_.pos = size_;
    cur_.start = size_;
    cur_.fileno += count;
    cur_.blkno = 0;
  }
  return 0;
}

// MTFSF: past the next count marks; stops at the end of the recorded data.
int image_tape::forward_files(int count) {
  place p = cur_;
  int passed = 0;
  while (passed < count) {
    object o;
    if (look(p.pos, o) < 0) return -1;
    switch (o.kind) {
      case object::mark:
        p.pos = o.next;
        pass_mark(p);
        ++passed;
        break;
      case object::block:
      case object::bad:
        p.pos = o.next;
        ++p.blkno;
        break;
      case object::skip: p.pos = o.next; break;
      case object::end: cur_ = p; return 0;
      case object::damage: errno = EIO; return -1;
    }
  }
  cur_ = p;
  return 0;
}

// MTEOM: to where the next write begins a new file after the last file that
// holds a block (good or bad): right after the mark that ends it.  Marks
// after that one end empty files, which hold nothing to lose, and files
// appended behind them would lie behind a double mark, where no reader
// looks.  A tape of marks only (or a blank one) is appended at its load
// point; a last file with no mark gets its mark first, since without one the
// next write would extend that file instead of beginning a new one.  The
// scan starts at the load point, since the marks that decide it may lie
// behind the tape, and goes to the real end of the image, so that nothing
// recorded after an inner double mark is ever overwritten; it also notes
// whether a reader that stops at two marks in a row (only bad blocks between
// them count for nothing) stops before that place.
int image_tape::end_of_data() {
  place p;                  // the scan
  place after_data;         // just past the mark after the last block; the load point while none
  bool block_last = false;  // the last mark or block met is a block
  int marks = 0;            // marks since the last good block, as a reader counts them
  off_t stop = -1;          // where such a reader stops: its second mark in a row; -1: nowhere
  for (;;) {
    object o;
    if (look(p.pos, o) < 0) return -1;
    if (o.kind == object::end) break;
    if (o.kind == object::damage) {
      errno = EIO;
      return -1;
    }
    const off_t at = p.pos;
    p.pos = o.next;
    if (o.kind == object::skip) continue;
    if (o.kind == object::mark) {
      pass_mark(p);
      if (block_last) after_data = p;
      block_last = false;
      if (++marks == 2 && stop < 0) stop = at;
    } else {
      ++p.blkno;
      block_last = true;
      if (o.kind == object::block) marks = 0;
    }
  }
  place was = cur_;
  cur_ = block_last ? p : after_data;
  if (block_last && writing_ && put_marks(1) < 0) {
    cur_ = was;
    return -1;
  }
  hidden_ = stop >= 0 && stop < cur_.pos ? 1 : 0;
  return 0;
}

// MTNBSF: to the start of the file count files before the one the tape is in.
int image_tape::back_to_file(int count) {
  int64_t target = cur_.fileno - count;
  if (target < 0) {
    errno = EIO;  // no such file: the tape would run into the load point
    return -1;
  }
  place p;
  if (count == 0) {
    p = cur_;
    p.pos = cur_.start;
    p.blkno = 0;
  } else if (count == 1 && cur_.prev_start >= 0) {
    p.pos = cur_.prev_start;
    p.fileno = target;
    p.start = cur_.prev_start;
    p.prev_start = -1;  // not known without a scan; a later MTNBSF makes one
  } else {
    // From the load point, counting marks: there is no damage behind the
    // tape, since nothing ever moves past damage.
    while (p.fileno < target) {
      object o;
      if (look(p.pos, o) < 0) return -1;
      if (o.kind == object::end || o.kind == object::damage) {
        errno = EIO;
        return -1;
      }
      p.pos = o.next;
      if (o.kind == object::mark) pass_mark(p);
    }
    p.blkno = 0;
  }
  cur_ = p;
  return 0;
}

int image_tape::op(const struct mtop &op) {
  if (op.mt_op != MTNOP) mark_met_ = -1;
  switch (op.mt_op) {
    case MTNOP: return 0;
    case MTFSF:
      if (op.mt_count < 0) break;
      return forward_files(op.mt_count);
    case MTWEOF:
      if (op.mt_count < 0) break;
      if (!writing_) {
        errno = EBADF;
        return -1;
      }
      if (put_marks(op.mt_count) < 0) return -1;
      // A file mark is where a drive empties its buffer onto the tape.  The
      // marks and all written before them are on the disc when MTWEOF
      // returns, so a copy whose closing mark succeeded is really there;
      // close() only has the blocks after the last mark left to flush.
      return ::fsync(fd_) < 0 ? -1 : 0;
    case MTEOM: return end_of_data();
    case MTNBSF:
      if (op.mt_count < 0) break;
      return back_to_file(op.mt_count);
    default: break;
  }
  errno = EINVAL;
  return -1;
}

int image_tape::status(struct mtget &st) {
  std::memset(&st, 0, sizeof st);
  st.mt_type = MT_ISUNKNOWN;
  st.mt_fileno = clamp_count(cur_.fileno);
  st.mt_blkno = clamp_count(cur_.blkno);
  st.mt_gstat = GMT_ONLINE(~0L);
  if (cur_.pos == 0) st.mt_gstat |= GMT_BOT(~0L);
  if (!writing_) st.mt_gstat |= GMT_WR_PROT(~0L);
  return 0;
}

int image_tape::close() {
  int r = 0;
  int e = 0;
  if (writing_ && ::fsync(fd_) < 0) {
    r = -1;
    e = errno;
  }
  if (::close(fd_) < 0 && r == 0) {
    r = -1;
    e = errno;
  }
  fd_ = -1;
  if (r < 0) errno = e;
  return r;
}

}  // namespace

std::unique_ptr<tape_dev> image_open(int fd, bool writing) {
  if (::flock(fd, (writing ? LOCK_EX : LOCK_SH) | LOCK_NB) < 0) {
    if (errno == EWOULDBLOCK) errno = EBUSY;  // in use, like a busy drive
    return nullptr;
  }
  struct stat sb {};
  if (::fstat(fd, &sb) < 0) return nullptr;
  return std::make_unique<image_tape>(fd, writing, sb.st_size);
}

int tape_image_window(size_t bytes) {
  if (bytes == 0) bytes = default_window;
  if (bytes < least_window) {
    errno = EINVAL;
    return -1;
  }
  window_size = bytes;
  return 0;
}

void tape_image_pwritev(tape_pwritev_fn fn) { image_pwritev = fn ? fn : ::pwritev; }
