// TPC images (early simulators): each object a 16-bit little-endian length
// n, then n bytes, padded with one byte to an even size when n is odd; n = 0
// is a file mark, n = 0xFFFF the end of the medium (as the simulators' tape
// library reads it).  No trailer, no bad record.  Read only.
#include <cstring>

#include <memory>
#include <string>

#include "tape/codec.h"
#include "tape/format_opts.h"

namespace {

class tpc_codec final : public codec {
 public:
  using codec::codec;
  uint64_t max_block() const override { return 65534; }
  int look(off_t pos, uint32_t /*before*/, tape_object &o, unsigned char *buf, size_t n) override {
    const unsigned char *p = nullptr;
    size_t got = 0;
    if (const int r = first_bytes(pos, 2, o, p, got); r <= 0) return r;
    if (got < 2) return damage(o, pos, "a length cut off by the end of the image");
    const unsigned len = p[0] | p[1] << 8;
    if (len == 0) {
      o.kind = tape_object::mark;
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
    o.kind = tape_object::block;
    o.len = len;
    o.next = pos + 2 + len + (len & 1);
    // The pad byte of a last record may be missing: the record is whole.
    if (o.next > src_.size() && src_.seekable()) o.next = src_.size();
    if (buf && len <= n) std::memcpy(buf, d, len);
    return 0;
  }

};

}  // namespace

std::unique_ptr<codec> tpc_make(byte_source &src, const char *format, const format_opts & /*o*/) {
  return std::make_unique<tpc_codec>(src, format);
}
