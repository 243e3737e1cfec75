// SIMH images read through a byte source: the compressed image and the
// pipe, and the checking of a file's first records when its format is
// told from its contents.  A plain SIMH file is the image tape's own.
#include <cstring>

#include "tape/fmt_tape.h"

namespace {

constexpr uint32_t w_mark = 0x00000000;
constexpr uint32_t w_bad = 0x80000000;
constexpr uint32_t w_half_gap = 0xFFFEFFFF;
constexpr uint32_t w_gap = 0xFFFFFFFE;
constexpr uint32_t w_eom = 0xFFFFFFFF;
constexpr uint32_t max_record = 0x00FFFFFF;

uint32_t get32(const unsigned char *b) {
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}

class simh_codec final : public codec {
 public:
  using codec::codec;
  int look(off_t pos, uint32_t before, fobj &o, unsigned char *buf, size_t n) override;

 private:
  static void damage(fobj &o, off_t at, const std::string &why) {
    o.kind = fobj::damage;
    o.at = at;
    o.why = "damage at byte " + std::to_string(at) + ": " + why;
  }
  // The word at off: 1, 0 when the image holds no whole word there, -1 on failure.
  int word(off_t off, uint32_t &w) {
    size_t got = 0;
    const unsigned char *p = src_.at(off, 4, got);
    if (!p) return -1;
    if (got < 4) return 0;
    w = get32(p);
    return 1;
  }
};

int simh_codec::look(off_t pos, uint32_t /*before*/, fobj &o, unsigned char *buf, size_t n) {
  o = fobj{};
  o.next = pos;
  size_t got = 0;
  const unsigned char *p = src_.at(pos, 4, got);
  if (!p) return -1;
  if (got == 0) return 0;
  if (got < 4) {
    damage(o, pos, "a length word cut off by the end of the image");
    return 0;
  }
  const uint32_t w = get32(p), cls = w >> 28;
  if (w == w_mark) {
    o.kind = fobj::mark;
    o.next = pos + 4;
    return 0;
  }
  if (w == w_eom) {
    o.eom = true;
    return 0;
  }
  if (w == w_gap || cls == 7 || (cls == 0xF && w <= 0xFFFDFFFF)) {
    o.kind = fobj::skip;
    o.next = pos + 4;
    return 0;
  }
  if (w == w_half_gap) {
    o.kind = fobj::skip;
    o.next = pos + 2;
    return 0;
  }
  if (cls == 0xF || (cls == 0 && w > max_record)) {
    char t[64];
    std::snprintf(t, sizeof t, "an illegal marker %08X", w);
    damage(o, pos, t);
    return 0;
  }
  const uint32_t len = w & 0x0FFFFFFF;
  // A stream keeps the bytes of no record longer than the run reads: such
  // a record is too long, whatever its class, before its trailer is seen;
  // unless the stream ends before the bytes it keeps do, cutting it off.
  if (const uint64_t most = src_.most_held(); 8 + uint64_t{len} + (len & 1) > most) {
    size_t have = 0;
    if (!src_.at(pos, static_cast<size_t>(most), have)) return -1;
    if (have < most) {
      damage(o, pos, "a record of " + std::to_string(len) + " bytes cut off by the end of the image");
      return 0;
    }
    o.kind = fobj::too_long;
    o.len = len;
    return 0;
  }
  const off_t padded = pos + 4 + len + (len & 1);
  uint32_t t = 0;
  int r = word(padded, t);
  if (r < 0) return -1;
  if (r > 0 && t == w) {
    o.next = padded + 4;
  } else if (len & 1) {
    r = word(pos + 4 + len, t);  // written without the pad byte (E11)?
    if (r < 0) return -1;
    if (r == 0 || t != w) {
      damage(o, pos, "a record of " + std::to_string(len) + " bytes whose trailer does not match");
      return 0;
    }
    o.next = pos + 8 + len;
  } else if (w == w_bad) {
    o.kind = fobj::bad;
    o.next = pos + 4;
    return 0;
  } else {
    damage(o, pos,
           r == 0 ? "a record of " + std::to_string(len) + " bytes cut off by the end of the image"
                  : "a record of " + std::to_string(len) + " bytes whose trailer does not match");
    return 0;
  }
  o.len = len;
  o.kind = cls == 0 ? fobj::block : cls == 8 ? fobj::bad : fobj::skip;
  // A bad record's bytes too: what was recovered of the block goes to the
  // reader, as a plain image gives it.
  if (o.kind != fobj::skip && buf && len <= n) {
    const unsigned char *d = src_.at(pos + 4, len, got);
    if (!d) return -1;
    std::memcpy(buf, d, len);
  }
  return 0;
}

}  // namespace

std::unique_ptr<codec> simh_make(byte_source &src) { return std::make_unique<simh_codec>(src); }
