// P7B images (7-track tapes of the 7000 series): one byte per character,
// bit 7 set on the first character of a record, bit 6 the character's
// parity, bits 5-0 its data.  A record runs to the next byte with bit 7
// set or to the end of the file; a record of characters all 0x0F in their
// low 7 bits is a file mark (written as the one byte 0x8F).  A block is
// delivered with bit 7 of each character cleared.  Read only.
#include <cerrno>
#include <cstring>

#include <memory>
#include <string>

#include "tape/codec.h"
#include "tape/format_opts.h"

namespace {

constexpr size_t step = 64 << 10;

class p7b_codec final : public codec {
 public:
  using codec::codec;
  int look(off_t pos, uint32_t /*before*/, tape_object &o, unsigned char *buf, size_t n) override {
    const unsigned char *p = nullptr;
    size_t got = 0;
    if (const int r = first_bytes(pos, 1, o, p, got); r <= 0) return r;
    if (!(p[0] & 0x80)) return damage(o, pos, "a character that begins no record where a record must begin");
    // The record's length first: up to the next character that begins one.
    uint64_t len = 1;
    bool all_mark = (p[0] & 0x7F) == 0x0F;
    for (;;) {
      // A stream keeps no record longer than the run reads: one that goes
      // on past that is too long, its length not known.
      if (len > src_.most_held()) {
        o.kind = tape_object::too_long;
        return 0;
      }
      const unsigned char *q = src_.at(pos + static_cast<off_t>(len), step, got);
      if (!q && errno == EFBIG) {
        o.kind = tape_object::too_long;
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
      o.kind = tape_object::mark;
      return 0;
    }
    o.kind = tape_object::block;
    o.len = len;
    if (buf && len <= n) {
      const unsigned char *d = src_.at(pos, len, got);
      if (!d) return -1;
      for (size_t i = 0; i < len; ++i) buf[i] = d[i] & 0x7F;
    }
    return 0;
  }
};

}  // namespace

std::unique_ptr<codec> p7b_make(byte_source &src, const char *format, const format_opts & /*o*/) {
  return std::make_unique<p7b_codec>(src, format);
}
