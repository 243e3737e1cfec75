// TPC images (early simulators): each object a 16-bit little-endian length
// n, then n bytes, padded with one byte to an even size when n is odd; n = 0
// is a file mark, n = 0xFFFF the end of the medium (as the simulators' tape
// library reads it).  No trailer, no bad record.  Read only.
#include <cstring>

#include "tape/fmt_tape.h"

namespace {

class tpc_codec final : public codec {
 public:
  using codec::codec;
  int look(off_t pos, uint32_t /*before*/, fobj &o, unsigned char *buf, size_t n) override {
    o = fobj{};
    o.next = pos;
    size_t got = 0;
    const unsigned char *p = src_.at(pos, 2, got);
    if (!p) return -1;
    if (got == 0) return 0;
    if (got < 2) return damage(o, pos, "a length cut off by the end of the image");
    const unsigned len = p[0] | p[1] << 8;
    if (len == 0) {
      o.kind = fobj::mark;
      o.next = pos + 2;
      return 0;
    }
    if (len == 0xFFFF) {
      o.eom = true;  // nothing after it counts
      return 0;
    }
    const unsigned char *d = src_.at(pos + 2, len, got);
    if (!d) return -1;
    if (got < len)
      return damage(o, pos, "a record of " + std::to_string(len) + " bytes cut off by the end of the image");
    o.kind = fobj::block;
    o.len = len;
    o.next = pos + 2 + len + (len & 1);
    // The pad byte of a last record may be missing: the record is whole.
    if (o.next > src_.size() && src_.seekable()) o.next = src_.size();
    if (buf && len <= n) std::memcpy(buf, d, len);
    return 0;
  }
  uint64_t max_block() const override { return 65534; }

 private:
  static int damage(fobj &o, off_t at, const std::string &why) {
    o.kind = fobj::damage;
    o.at = at;
    o.why = "damage at byte " + std::to_string(at) + ": " + why;
    return 0;
  }
};

}  // namespace

std::unique_ptr<codec> tpc_make(byte_source &src) { return std::make_unique<tpc_codec>(src); }
