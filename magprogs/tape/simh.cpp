// SIMH tape images (.tap), and E11 ones, read the same way.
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
// tape does not move, so nothing is ever made up.  E11 writes an odd-length
// record without its pad byte.
//
// On a file most records are read by the fast paths: a record that the
// source's window holds whole, framing matching, is taken from there, and a
// pass over a long record reads its two length words alone.  A record too
// large for the window is read straight into the caller's buffer.  Records
// are written framed, short ones copied into the batch's stage and longer
// ones written from where they lie.
#include <cstdio>
#include <cstring>
#include <memory>

#include "tape/codec.h"
#include "tape/format_opts.h"

namespace {

constexpr uint32_t w_mark = 0x00000000;
constexpr uint32_t w_bad = 0x80000000;
constexpr uint32_t w_half_gap = 0xFFFEFFFF;
constexpr uint32_t w_gap = 0xFFFFFFFE;
constexpr uint32_t w_eom = 0xFFFFFFFF;
constexpr uint32_t max_record = 0x00FFFFFF;  // the longest record a standard image holds

// A pass that does not need a record's bytes reads the record's two length
// words alone when the record is at least this long: one small read per
// record then costs less than copying the bytes into the window (measured:
// a scan of 4 KiB records in 0.84 of the time, of 8 KiB records in 0.49; of
// 2 KiB records in 1.4, where the window wins).
constexpr uint32_t words_from = 4096;

// Records shorter than this are copied into a write's stage: for the system
// a piece of a writev costs more than copying a short record does.
constexpr uint32_t copied_below = 4096;

uint32_t get_word(const unsigned char *b) {
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}

void put_word(unsigned char *b, uint32_t w) {
  for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(w >> (8 * i));
}

// Whether the word w begins an object framed like a record (good, bad,
// private or reserved): anything but a mark, a marker or an illegal word.
bool framed(uint32_t w) {
  const uint32_t cls = w >> 28;
  return !(w == w_mark || cls == 7 || cls == 0xF || (cls == 0 && w > max_record));
}

class simh_codec final : public codec {
 public:
  using codec::codec;
  int look(off_t pos, uint32_t before, tape_object &o, unsigned char *buf, size_t n) override;
  size_t plain_ahead(off_t pos, size_t n, plain_run *run, size_t max, bool words) override;
  // A file's damage is told by where the reading cuts it, which the
  // programs say; the words are for a stream, which cannot be cut.
  bool tells_damage() const override { return !file_; }
  bool bytes_in_place() const override { return true; }
  void forget() override { next_hdr_pos_ = -1; }
  int put_block(const unsigned char *p, size_t n, uint32_t &tail, put_batch &out) override;
  size_t put_blocks(const unsigned char *p, const uint32_t *lens, size_t count, uint64_t most, uint32_t &tail,
                    put_batch &out, int &failed) override;
  int put_mark(uint32_t &tail, put_batch &out) override;
  bool records_bad() const override { return true; }
  int put_bad(const unsigned char *p, size_t n, put_batch &out) override;
  uint64_t max_block() const override { return max_record; }

 private:
  int word_alone(off_t off, uint32_t &w);
  [[gnu::noinline]] bool plain_by_words(off_t pos, size_t n, plain_run &b);

  // The word read along with the last trailer that plain_by_words() read: the
  // header of the object after that record.  -1: none.
  off_t next_hdr_pos_ = -1;
  uint32_t next_hdr_ = 0;
};

// The word at off, read so that the source's window stays where it is: 1,
// 0 when the image holds no whole word there, -1 with errno set.
int simh_codec::word_alone(off_t off, uint32_t &w) {
  unsigned char b[4];
  size_t got = 0;
  const unsigned char *p = src_.glance(off, 4, b, got);
  if (!p) return -1;
  if (got < 4) return 0;
  w = get_word(p);
  return 1;
}

int simh_codec::look(off_t pos, uint32_t /*before*/, tape_object &o, unsigned char *buf, size_t n) {
  o = tape_object{};
  o.next = pos;
  uint32_t w = 0;
  // The window is filled for records that fit it.  A record longer than the
  // window goes straight into the caller's buffer, and a file mark or marker
  // is its word alone: their word is read by itself, and the window is
  // neither filled nor touched (which keeps the memory of a run small).
  const int alone = word_alone(pos, w);
  if (alone < 0) return -1;
  if (alone == 0 || (framed(w) && 8 + uint64_t{w & 0x0FFFFFFF} + (w & 1) <= src_.window())) {
    size_t got = 0;
    const unsigned char *p = src_.at(pos, 4, got);
    if (!p) return -1;
    if (got == 0) return 0;  // the end of the image
    if (got < 4) {
      damage(o, pos, "a length word cut off by the end of the image");
      return 0;
    }
    w = get_word(p);
  }
  const uint32_t cls = w >> 28;
  if (w == w_mark) {
    o.kind = tape_object::mark;
    o.next = pos + 4;
    return 0;
  }
  if (w == w_eom) {
    o.eom = true;
    return 0;
  }
  if (w == w_gap || cls == 7 || (cls == 0xF && w <= 0xFFFDFFFF)) {
    o.kind = tape_object::skip;
    o.next = pos + 4;
    return 0;
  }
  if (w == w_half_gap) {
    o.kind = tape_object::skip;
    o.next = pos + 2;
    return 0;
  }
  if (cls == 0xF || (cls == 0 && w > max_record)) {
    char t[64];
    std::snprintf(t, sizeof t, "an illegal marker %08X", w);
    damage(o, pos, t);
    return 0;
  }
  // A record framed by its length word at both ends.
  const uint32_t len = w & 0x0FFFFFFF;
  const uint64_t total = 8 + uint64_t{len} + (len & 1);
  // A stream keeps the bytes of no record longer than the run reads: such
  // a record is too long, whatever its class, before its trailer is seen;
  // unless the stream ends before the bytes it keeps do, cutting it off.
  if (const uint64_t most = src_.most_held(); total > most) {
    size_t have = 0;
    if (!src_.at(pos, static_cast<size_t>(most), have)) return -1;
    if (have < most) {
      damage(o, pos, "a record of " + std::to_string(len) + " bytes cut off by the end of the image");
      return 0;
    }
    o.kind = tape_object::too_long;
    o.len = len;
    return 0;
  }
  // One read ahead from pos covers a record that fits the window, so its
  // bytes and its trailer are then at hand together.
  if (total <= src_.window()) {
    size_t got = 0;
    if (!src_.at(pos, static_cast<size_t>(total), got)) return -1;
  }
  const off_t padded = pos + 4 + len + (len & 1);
  uint32_t t = 0;
  int r = word_alone(padded, t);
  if (r < 0) return -1;
  if (r > 0 && t == w) {
    o.next = padded + 4;
  } else if (len & 1) {
    r = word_alone(pos + 4 + len, t);  // written without the pad byte (E11)?
    if (r < 0) return -1;
    if (r == 0 || t != w) {
      damage(o, pos, "a record of " + std::to_string(len) + " bytes whose trailer does not match");
      return 0;
    }
    o.next = pos + 8 + len;
  } else if (w == w_bad) {
    // The marker alone, with no trailer: a bad record all the same.
    o.kind = tape_object::bad;
    o.next = pos + 4;
    return 0;
  } else {
    damage(o, pos,
           r == 0 ? "a record of " + std::to_string(len) + " bytes cut off by the end of the image"
                  : "a record of " + std::to_string(len) + " bytes whose trailer does not match");
    return 0;
  }
  o.len = len;
  o.kind = cls == 0 ? tape_object::block : cls == 8 ? tape_object::bad : tape_object::skip;
  if (o.kind == tape_object::block) {
    o.data = pos + 4;
    if (buf && len <= n && src_.copy_out(pos + 4, buf, len) < 0) return -1;
  } else if (o.kind == tape_object::bad && buf && len > 0 && len <= n) {
    // What was recovered of the block goes to the reader, for a copy onto
    // an image to keep, from a file or a stream alike; a file's record that
    // cannot be read again is passed without it, where a stream that fails
    // has failed.
    const int r = src_.copy_out(pos + 4, buf, len);
    if (r < 0 && !file_) return -1;
    o.recovered = r == 0;
  }
  return 0;
}

// The good records of at most n bytes from pos on that the window holds
// whole, header and trailer matching, taken without the general decoding of
// look(), which decides everything else (and the same for these).  The
// records of a run after its first are of its length, so only their two
// words are compared.
size_t simh_codec::plain_ahead(off_t pos, size_t n, plain_run *run, size_t max, bool words) {
  size_t avail = 0;
  const unsigned char *p = src_.held(pos, avail);
  if (avail < 8) return file_ && words && plain_by_words(pos, n, run[0]) ? 1 : 0;
  size_t k = 0;
  while (k < max && avail >= 8) {
    const uint32_t w = get_word(p);
    const size_t step = 8 + size_t{w} + (w & 1);
    if (w == w_mark || w > max_record || w > n || step > avail) break;
    if (get_word(p + step - 4) != w) break;
    const unsigned char *first = p;
    uint32_t count = 1;
    for (p += step, avail -= step; avail >= step && get_word(p) == w && get_word(p + step - 4) == w;
         p += step, avail -= step)
      ++count;
    run[k++] = {first + 4, w, pos + static_cast<off_t>(step), count, static_cast<uint32_t>(step)};
    pos += static_cast<off_t>(step * count);
  }
  return k == 0 && words && plain_by_words(pos, n, run[0]) ? 1 : k;
}

// A good record of at least words_from and at most n bytes at pos, by its
// length words alone: its header, then its trailer read together with the
// word after it.  false when it is anything else, which look() then decides
// as always (damage included).
bool simh_codec::plain_by_words(off_t pos, size_t n, plain_run &b) {
  uint32_t w = 0;
  if (pos == next_hdr_pos_) w = next_hdr_;
  else if (word_alone(pos, w) != 1) return false;
  if (w < words_from || w > max_record || w > n) return false;
  const off_t trailer = pos + 4 + static_cast<off_t>(w + (w & 1));
  unsigned char t[8];
  size_t got = 0;
  const size_t want = trailer + 8 <= src_.size() ? 8 : 4;
  const unsigned char *p = src_.glance(trailer, want, t, got);
  if (!p || got < 4 || get_word(p) != w) return false;
  if (got == 8) {
    next_hdr_pos_ = trailer + 4;
    next_hdr_ = get_word(p + 4);
  }
  b = {nullptr, w, trailer + 4, 1, static_cast<uint32_t>(trailer + 4 - pos)};
  return true;
}

// A record framed by the word w at both ends, its n bytes between them
// (copied into the stage, or written from where they lie), with a pad byte
// after an odd length.
[[gnu::always_inline]] inline void put_framed(put_batch &out, uint32_t w, const unsigned char *p, size_t n,
                                              bool copied) {
  if (copied) {
    unsigned char *q = out.room(8 + n + (n & 1));
    put_word(q, w);
    if (n > 0) std::memcpy(q + 4, p, n);
    if (n & 1) q[4 + n] = 0;
    put_word(q + 4 + n + (n & 1), w);
    return;
  }
  put_word(out.room(4), w);
  out.refer(p, n);
  unsigned char *q = out.room(4 + (n & 1));
  if (n & 1) *q++ = 0;
  put_word(q, w);
}

int simh_codec::put_block(const unsigned char *p, size_t n, uint32_t & /*tail*/, put_batch &out) {
  next_hdr_pos_ = -1;
  put_framed(out, static_cast<uint32_t>(n), p, n, n < copied_below);
  return 0;
}

// put_blocks() with the framing of each block at hand.
size_t simh_codec::put_blocks(const unsigned char *p, const uint32_t *lens, size_t count, uint64_t most,
                              uint32_t &tail, put_batch &out, int &failed) {
  next_hdr_pos_ = -1;
  return put_each(p, lens, count, most, tail, out, failed, [&](const unsigned char *q, size_t n) {
    put_framed(out, static_cast<uint32_t>(n), q, n, n < copied_below);
    return 0;
  });
}

int simh_codec::put_mark(uint32_t & /*tail*/, put_batch &out) {
  next_hdr_pos_ = -1;
  put_word(out.room(4), w_mark);
  return 0;
}

// A bad record of the n bytes recovered, framed as a record of class 8; with
// none, the marker twice, as a record of no bytes.
int simh_codec::put_bad(const unsigned char *p, size_t n, put_batch &out) {
  next_hdr_pos_ = -1;
  put_framed(out, w_bad | static_cast<uint32_t>(n), p, n, true);
  return 0;
}

}  // namespace

std::unique_ptr<codec> simh_make(byte_source &src, const char *format, const format_opts & /*o*/) {
  return std::make_unique<simh_codec>(src, format);
}
