// AWS and HET images.  Each chunk has a 6-byte header: its length (16
// bits), the length of the chunk before it (16 bits), flags1 and flags2;
// then its bytes.  flags1: 0x80 the first chunk of a record, 0x20 the last,
// 0x40 a file mark (a header alone); in HET its low two bits tell how the
// record was compressed before it was cut into chunks: 0 not at all, 1
// zlib, 2 bzip2.  The previous-length field chains the chunks, so a header
// that disagrees with the chunk before it is damage.  Neither format has a
// bad record.
#include <bzlib.h>
#include <zlib.h>

#include <cstring>

#include "tape/fmt_tape.h"

namespace {

constexpr unsigned f_first = 0x80;
constexpr unsigned f_mark = 0x40;
constexpr unsigned f_last = 0x20;
constexpr unsigned f_packing = 0x03;
constexpr unsigned f_known = f_first | f_mark | f_last | f_packing;
constexpr size_t header = 6;
constexpr uint64_t max_unpacked = 64u << 20;  // no record of a tape is larger

unsigned get16(const unsigned char *p) { return p[0] | p[1] << 8; }

std::string at_text(off_t at) { return "at byte " + std::to_string(at); }

class aws_codec final : public codec {
 public:
  aws_codec(byte_source &src, bool het, const write_opts &w) : codec(src), het_(het), w_(w) {}
  ~aws_codec() override {
    // Only memory is given back.
    if (deflating_) (void)deflateEnd(&def_);
    if (inflating_) (void)inflateEnd(&inf_);
  }
  int look(off_t pos, uint32_t before, fobj &o, unsigned char *buf, size_t n) override;
  bool compressed_seen() const override { return seen_packed_; }
  bool writes() const override { return true; }
  int put_block(const unsigned char *p, size_t n, uint32_t &tail, std::vector<unsigned char> &out) override;
  int put_mark(uint32_t &tail, std::vector<unsigned char> &out) override;
  uint64_t max_block() const override { return max_unpacked; }

 private:
  static void damage(fobj &o, off_t at, const std::string &why) {
    o.kind = fobj::damage;
    o.at = at;
    o.why = "damage " + at_text(at) + ": " + why;
  }
  int unpack(unsigned how, fobj &o, off_t pos);
  void put_chunks(const unsigned char *p, size_t n, unsigned how, uint32_t &tail, std::vector<unsigned char> &out);

  bool het_;
  write_opts w_;
  bool seen_packed_ = false;
  std::vector<unsigned char> packed_;  // a compressed record's chunks together
  std::vector<unsigned char> rec_;     // a compressed record, unpacked
  off_t rec_pos_ = -1;                 // the record rec_ holds
  std::vector<unsigned char> scratch_;
  // One zlib stream each way for all records, reset between them: setting
  // one up costs more than a short record's compression.
  z_stream def_{}, inf_{};
  bool deflating_ = false, inflating_ = false;
};

int aws_codec::look(off_t pos, uint32_t before, fobj &o, unsigned char *buf, size_t n) {
  o = fobj{};
  o.next = pos;
  size_t got = 0;
  const unsigned char *h = src_.at(pos, header, got);
  if (!h) return -1;
  if (got == 0) return 0;  // the end of the image
  if (got < header) {
    damage(o, pos, "a chunk header cut off by the end of the image");
    return 0;
  }
  unsigned len = get16(h), prev = get16(h + 2), f1 = h[4], f2 = h[5];
  if (prev != before) {
    damage(o, pos + 2,
           "the header gives " + std::to_string(prev) + " bytes for the chunk before, which holds " +
               std::to_string(before));
    return 0;
  }
  if ((f1 & ~f_known) != 0 || f2 != 0) {
    char t[96];
    std::snprintf(t, sizeof t, "unknown flags %02X %02X in a chunk header%s", f1, f2,
                  f2 == 0x80 ? " (another vendor's zlib variant, not read here)" : "");
    damage(o, pos + 4, t);
    return 0;
  }
  if (f1 & f_mark) {
    if (len != 0 || (f1 & (f_first | f_last)) != 0) {
      damage(o, pos + 4, "a file mark with data or record flags");
      return 0;
    }
    o.kind = fobj::mark;
    o.next = pos + static_cast<off_t>(header);
    o.tail = 0;
    return 0;
  }
  if (!(f1 & f_first)) {
    damage(o, pos + 4, "a chunk that begins no record where a record must begin");
    return 0;
  }
  // The chunks of the record, to its last: their bytes, where they are.
  const unsigned how = f1 & f_packing;
  if (how == 3) {
    damage(o, pos + 4, "an unknown compression (3)");
    return 0;
  }
  uint64_t total = 0;
  off_t at = pos;
  unsigned last_len = 0;
  for (bool first = true;; first = false) {
    h = src_.at(at, header, got);
    if (!h) return -1;
    if (got < header) {
      damage(o, at,
             got == 0 ? "a record whose last chunk is missing" : "a chunk header cut off by the end of the image");
      return 0;
    }
    len = get16(h);
    prev = get16(h + 2);
    f1 = h[4];
    f2 = h[5];
    if (!first) {
      if (prev != last_len) {
        damage(o, at + 2,
               "the header gives " + std::to_string(prev) + " bytes for the chunk before, which holds " +
                   std::to_string(last_len));
        return 0;
      }
      if ((f1 & (f_first | f_mark)) != 0 || (f1 & ~f_known) != 0 || f2 != 0 || (f1 & f_packing) != how) {
        damage(o, at + 4, "a chunk inside a record whose flags do not continue it");
        return 0;
      }
    }
    size_t have = 0;
    (void)src_.at(at + static_cast<off_t>(header), len, have);  // only how much is there
    if (have < len) {
      damage(o, at, "a chunk of " + std::to_string(len) + " bytes cut off by the end of the image");
      return 0;
    }
    total += len;
    last_len = len;
    at += static_cast<off_t>(header + len);
    if (f1 & f_last) break;
  }
  o.next = at;
  o.tail = last_len;
  if (how != 0) seen_packed_ = true;
  if (total == 0 && how == 0) {
    o.kind = fobj::skip;  // a record of no bytes would read as a file mark
    return 0;
  }
  o.kind = fobj::block;
  if (how == 0) {
    o.len = total;
    if (!buf || total > n) return 0;
    size_t done = 0;
    for (off_t c = pos; c < at;) {
      const unsigned char *hh = src_.at(c, header, got);
      if (!hh) return -1;
      const unsigned l = get16(hh);
      const unsigned char *d = src_.at(c + static_cast<off_t>(header), l, got);
      if (!d) return -1;
      std::memcpy(buf + done, d, l);
      done += l;
      c += static_cast<off_t>(header + l);
    }
    return 0;
  }
  if (rec_pos_ != pos) {
    packed_.clear();
    for (off_t c = pos; c < at;) {
      const unsigned char *hh = src_.at(c, header, got);
      if (!hh) return -1;
      const unsigned l = get16(hh);
      const unsigned char *d = src_.at(c + static_cast<off_t>(header), l, got);
      if (!d) return -1;
      packed_.insert(packed_.end(), d, d + l);
      c += static_cast<off_t>(header + l);
    }
    if (unpack(how, o, pos) < 0) return 0;  // damage
    rec_pos_ = pos;
  }
  o.len = rec_.size();
  if (buf && o.len <= n) std::memcpy(buf, rec_.data(), rec_.size());
  return 0;
}

// Unpacks packed_ into rec_; -1 (o made damage) when it does not unpack.
int aws_codec::unpack(unsigned how, fobj &o, off_t pos) {
  rec_.clear();
  rec_pos_ = -1;
  size_t cap = 65536;
  for (;;) {
    rec_.resize(cap);
    bool more = false;
    bool bad = false;
    if (how == 1) {
      // As uncompress() does, on the one stream.
      if (!inflating_) inflating_ = inflateInit(&inf_) == Z_OK;
      else bad = inflateReset(&inf_) != Z_OK;
      bad = bad || !inflating_;
      inf_.next_in = packed_.data();
      inf_.avail_in = static_cast<uInt>(packed_.size());
      inf_.next_out = rec_.data();
      inf_.avail_out = static_cast<uInt>(cap);
      int r = bad ? Z_DATA_ERROR : inflate(&inf_, Z_FINISH);
      if (r == Z_STREAM_END) rec_.resize(inf_.total_out);
      else if ((r == Z_BUF_ERROR || r == Z_OK) && inf_.avail_out == 0) more = true;
      else bad = true;
    } else {
      unsigned len = static_cast<unsigned>(cap);
      int r = BZ2_bzBuffToBuffDecompress(reinterpret_cast<char *>(rec_.data()), &len,
                                         reinterpret_cast<char *>(packed_.data()),
                                         static_cast<unsigned>(packed_.size()), 0, 0);
      if (r == BZ_OK) rec_.resize(len);
      else if (r == BZ_OUTBUFF_FULL) more = true;
      else bad = true;
    }
    if (more && cap < max_unpacked) {
      cap *= 4;
      continue;
    }
    if (more || bad) {
      damage(o, pos, std::string("a record whose ") + (how == 1 ? "zlib" : "bzip2") + " data does not unpack");
      rec_.clear();
      return -1;
    }
    return 0;
  }
}

void aws_codec::put_chunks(const unsigned char *p, size_t n, unsigned how, uint32_t &tail,
                           std::vector<unsigned char> &out) {
  const size_t chunk = w_.chunk;
  size_t done = 0;
  do {
    const size_t k = n - done < chunk ? n - done : chunk;
    unsigned char h[header];
    h[0] = static_cast<unsigned char>(k);
    h[1] = static_cast<unsigned char>(k >> 8);
    h[2] = static_cast<unsigned char>(tail);
    h[3] = static_cast<unsigned char>(tail >> 8);
    h[4] = static_cast<unsigned char>((done == 0 ? f_first : 0) | (done + k == n ? f_last : 0) | how);
    h[5] = 0;
    out.insert(out.end(), h, h + header);
    out.insert(out.end(), p + done, p + done + k);
    tail = static_cast<uint32_t>(k);
    done += k;
  } while (done < n);
}

int aws_codec::put_block(const unsigned char *p, size_t n, uint32_t &tail, std::vector<unsigned char> &out) {
  if (het_ && w_.method != 0) {
    // The whole record compressed, then cut into chunks; a record that does
    // not shrink is stored as it is.
    size_t bound = w_.method == 1 ? ::compressBound(n) : n + n / 100 + 601;
    if (scratch_.size() < bound) scratch_.resize(bound);
    size_t packed = 0;
    bool ok = false;
    if (w_.method == 1) {
      // As compress2() does, on the one stream.
      if (!deflating_) {
        if (deflateInit(&def_, w_.level) != Z_OK) {
          errno = ENOMEM;
          return -1;
        }
        deflating_ = true;
      }
      ok = deflateReset(&def_) == Z_OK;
      def_.next_in = const_cast<unsigned char *>(p);
      def_.avail_in = static_cast<uInt>(n);
      def_.next_out = scratch_.data();
      def_.avail_out = static_cast<uInt>(bound);
      ok = ok && deflate(&def_, Z_FINISH) == Z_STREAM_END;
      packed = def_.total_out;
    } else {
      unsigned len = static_cast<unsigned>(bound);
      ok = BZ2_bzBuffToBuffCompress(reinterpret_cast<char *>(scratch_.data()), &len,
                                    const_cast<char *>(reinterpret_cast<const char *>(p)), static_cast<unsigned>(n),
                                    w_.level, 0, 0) == BZ_OK;
      packed = len;
    }
    if (ok && packed < n) {
      put_chunks(scratch_.data(), packed, static_cast<unsigned>(w_.method), tail, out);
      return 0;
    }
  }
  put_chunks(p, n, 0, tail, out);
  return 0;
}

int aws_codec::put_mark(uint32_t &tail, std::vector<unsigned char> &out) {
  const unsigned char h[header] = {0,      0, static_cast<unsigned char>(tail), static_cast<unsigned char>(tail >> 8),
                                   f_mark, 0};
  out.insert(out.end(), h, h + header);
  tail = 0;
  return 0;
}

}  // namespace

std::unique_ptr<codec> aws_make(byte_source &src, bool het, const write_opts &w) {
  return std::make_unique<aws_codec>(src, het, w);
}
