// P7B images (7-track tapes of the 7000 series): one byte per character,
// bit 7 set on the first character of a record, bit 6 the character's
// parity, bits 5-0 its data.  A record runs to the next byte with bit 7
// set or to the end of the file; a record of characters all 0x0F in their
// low 7 bits is a file mark (written as the one byte 0x8F).  A block is
// delivered with bit 7 of each character cleared.  Read only.
#include <cerrno>
#include <cstring>

#include "tape/fmt_tape.h"

namespace {

constexpr size_t step = 64 << 10;

class p7b_codec final : public codec {
 public:
  using codec::codec;
  int look(off_t pos, uint32_t /*before*/, fobj &o, unsigned char *buf, size_t n) override {
    o = fobj{};
    o.next = pos;
    size_t got = 0;
    const unsigned char *p = src_.at(pos, 1, got);
    if (!p) return -1;
    if (got == 0) return 0;
    if (!(p[0] & 0x80)) {
      o.kind = fobj::damage;
      o.at = pos;
      o.why = "damage at byte " + std::to_string(pos) + ": a character that begins no record where a record must begin";
      return 0;
    }
    // The record's length first: up to the next character that begins one.
    uint64_t len = 1;
    bool all_mark = (p[0] & 0x7F) == 0x0F;
    for (;;) {
      // A stream keeps no record longer than the run reads: one that goes
      // on past that is too long, its length not known.
      if (len > src_.most_held()) {
        o.kind = fobj::too_long;
        return 0;
      }
      const unsigned char *q = src_.at(pos + static_cast<off_t>(len), step, got);
      if (!q && errno == EFBIG) {
        o.kind = fobj::too_long;
        return 0;
      }
      if (!q) return -1;
      size_t i = 0;
      while (i < got && !(q[i] & 0x80)) {
        all_mark = all_mark && (q[i] & 0x7F) == 0x0F;
        ++i;
      }
      len += i;
      if (i < got || got < step) break;
    }
    o.next = pos + static_cast<off_t>(len);
    if (all_mark) {
      o.kind = fobj::mark;
      return 0;
    }
    o.kind = fobj::block;
    o.len = len;
    if (buf && len <= n) {
      const unsigned char *d = src_.at(pos, len, got);
      if (!d) return -1;
      for (size_t i = 0; i < len; ++i) buf[i] = d[i] & 0x7F;
    }
    return 0;
  }

 private:
};

}  // namespace

std::unique_ptr<codec> p7b_make(byte_source &src) { return std::make_unique<p7b_codec>(src); }
