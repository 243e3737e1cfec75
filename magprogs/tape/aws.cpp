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

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "tape/codec.h"
#include "tape/format_opts.h"
#include "tape/reason.h"

namespace {

constexpr unsigned f_first = 0x80;
constexpr unsigned f_mark = 0x40;
constexpr unsigned f_last = 0x20;
constexpr unsigned f_packing = 0x03;
constexpr unsigned f_known = f_first | f_mark | f_last | f_packing;
constexpr size_t header = 6;
constexpr uint64_t max_unpacked = 64u << 20;  // no record of a tape is larger

unsigned get16(const unsigned char *p) { return p[0] | p[1] << 8; }

// The most bytes of a block that Hercules' tools read.
constexpr size_t hercules_most = 65535;

class aws_codec final : public codec {
 public:
  aws_codec(byte_source &src, const char *format, bool het, const format_opts &w)
      : codec(src, format), het_(het), w_(w) {}
  ~aws_codec() override {
    // Only memory is given back.
    if (deflating_) (void)deflateEnd(&def_);
    if (inflating_) (void)inflateEnd(&inf_);
  }
  int look(off_t pos, uint32_t before, tape_object &o, unsigned char *buf, size_t n) override;
  bool compressed_seen() const override { return seen_packed_; }
  // An image taken for AWS whose records turn out compressed is HET.
  const char *format_name() const override { return !het_ && seen_packed_ ? "het" : format_; }
  void forget() override { rec_pos_ = -1; }
  int put_block(const unsigned char *p, size_t n, uint32_t &tail, put_batch &out) override;
  int put_mark(uint32_t &tail, put_batch &out) override;
  uint64_t max_block() const override { return max_unpacked; }

 private:
  int unpack(unsigned how, off_t pos, off_t end, unsigned char *buf, size_t n, uint64_t &len, tape_object &o);
  template <class F>
  int chunks(off_t pos, off_t end, F take);
  int too_long_or_failed(tape_object &o);
  void put_chunks(const unsigned char *p, size_t n, unsigned how, uint32_t &tail, put_batch &out);

  bool het_;
  format_opts w_;
  bool told_long_ = false;  // the note on blocks over 65,535 bytes is made once
  bool seen_packed_ = false;
  off_t rec_pos_ = -1;                 // the compressed record unpacked last,
  uint64_t rec_len_ = 0;               // and its length
  std::vector<unsigned char> sink_;    // unpacked bytes beyond a read's buffer, counted and dropped
  std::vector<unsigned char> scratch_;
  // One zlib stream each way for all records, reset between them: setting
  // one up costs more than a short record's compression.
  z_stream def_{}, inf_{};
  bool deflating_ = false, inflating_ = false;
  bz_stream bz_{};
};

int aws_codec::look(off_t pos, uint32_t before, tape_object &o, unsigned char *buf, size_t n) {
  const unsigned char *h = nullptr;
  size_t got = 0;
  if (const int r = first_bytes(pos, header, o, h, got); r <= 0) return r;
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
    o.kind = tape_object::mark;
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
    // A stream keeps no record longer than the run reads: a chain of chunks
    // that goes on past that is too long, its length not known.
    if (total > src_.most_held()) {
      o.kind = tape_object::too_long;
      return 0;
    }
    h = src_.at(at, header, got);
    if (!h) return too_long_or_failed(o);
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
    if (!src_.at(at + static_cast<off_t>(header), len, have)) return too_long_or_failed(o);  // only how much is there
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
    o.kind = tape_object::skip;  // a record of no bytes would read as a file mark
    return 0;
  }
  o.kind = tape_object::block;
  if (how == 0) {
    o.len = total;
    if (!buf || total > n) return 0;
    return chunks(pos, at, [&](const unsigned char *d, size_t l) {
      std::memcpy(buf, d, l);
      buf += l;
      return 0;
    });
  }
  if (rec_pos_ == pos && !buf) {
    o.len = rec_len_;  // unpacked before: its length is known
    return 0;
  }
  uint64_t unpacked = 0;
  const int r = unpack(how, pos, at, buf, n, unpacked, o);
  if (r < 0) return -1;
  if (o.kind == tape_object::damage) return 0;
  o.len = unpacked;
  rec_pos_ = pos;
  rec_len_ = unpacked;
  return 0;
}

// A stream that keeps no more of a record: too long; any other failure of
// the source is one.
int aws_codec::too_long_or_failed(tape_object &o) {
  if (errno != EFBIG) return -1;
  o.kind = tape_object::too_long;
  o.len = 0;
  return 0;
}

// Hands the bytes of each chunk from pos to end to take(d, l), in order.
template <class F>
int aws_codec::chunks(off_t pos, off_t end, F take) {
  size_t got = 0;
  for (off_t c = pos; c < end;) {
    const unsigned char *hh = src_.at(c, header, got);
    if (!hh) return -1;
    const unsigned l = get16(hh);
    const unsigned char *d = src_.at(c + static_cast<off_t>(header), l, got);
    if (!d) return -1;
    if (take(d, l) != 0) return 1;
    c += static_cast<off_t>(header + l);
  }
  return 0;
}

// Unpacks the compressed record in the chunks from pos to end, straight
// from them: its bytes into buf as far as n bytes go (when buf is not
// null), the rest only counted, so that no record is held whole.  *len is
// its length.  Returns 0 (o made damage when it does not unpack, or
// unpacks to more than any record of a tape), or -1 when the source failed.
int aws_codec::unpack(unsigned how, off_t pos, off_t end, unsigned char *buf, size_t n, uint64_t &len, tape_object &o) {
  const char *name = how == 1 ? "zlib" : "bzip2";
  if (sink_.empty()) sink_.resize(1 << 16);
  if (!buf) n = 0;
  len = 0;
  // Where the next unpacked bytes go: buf while it has room, then the sink.
  auto room = [&](unsigned char *&p, size_t &k) {
    if (len < n) {
      p = buf + len;
      k = n - len;
    } else {
      p = sink_.data();
      k = sink_.size();
    }
    if (k > (1u << 30)) k = 1u << 30;
  };
  bool ended = false;   // the compressed data has ended
  bool after = false;   // bytes follow its end
  bool broken = false;  // it does not unpack
  bool large = false;   // it unpacks to more than max_unpacked
  if (how == 1) {
    if (!inflating_) inflating_ = inflateInit(&inf_) == Z_OK;
    else if (inflateReset(&inf_) != Z_OK) broken = true;
    if (!inflating_) {
      errno = ENOMEM;
      return -1;
    }
  } else {
    std::memset(&bz_, 0, sizeof bz_);
    if (BZ2_bzDecompressInit(&bz_, 0, 0) != BZ_OK) {
      errno = ENOMEM;
      return -1;
    }
  }
  const int r = chunks(pos, end, [&](const unsigned char *d, size_t l) {
    if (ended) {
      after = after || l > 0;
      return after ? 1 : 0;
    }
    size_t left = l;
    while (left > 0 && !ended && !broken && !large) {
      unsigned char *p = nullptr;
      size_t k = 0;
      room(p, k);
      size_t used = 0, made = 0;
      if (how == 1) {
        inf_.next_in = const_cast<unsigned char *>(d + (l - left));
        inf_.avail_in = static_cast<uInt>(left);
        inf_.next_out = p;
        inf_.avail_out = static_cast<uInt>(k);
        const int z = inflate(&inf_, Z_NO_FLUSH);
        used = left - inf_.avail_in;
        made = k - inf_.avail_out;
        if (z == Z_STREAM_END) ended = true;
        else if (z != Z_OK && z != Z_BUF_ERROR) broken = true;
      } else {
        bz_.next_in = reinterpret_cast<char *>(const_cast<unsigned char *>(d + (l - left)));
        bz_.avail_in = static_cast<unsigned>(left);
        bz_.next_out = reinterpret_cast<char *>(p);
        bz_.avail_out = static_cast<unsigned>(k);
        const int z = BZ2_bzDecompress(&bz_);
        used = left - bz_.avail_in;
        made = k - bz_.avail_out;
        if (z == BZ_STREAM_END) ended = true;
        else if (z != BZ_OK) broken = true;
      }
      left -= used;
      len += made;
      if (len > max_unpacked) large = true;
      if (used == 0 && made == 0 && !ended) broken = true;  // no way on
    }
    if (ended && left > 0) after = true;
    return broken || large || after ? 1 : 0;
  });
  if (how == 2) (void)BZ2_bzDecompressEnd(&bz_);  // only memory is given back
  if (r < 0) return -1;
  if (large) {
    damage(o, pos,
           std::string("a record whose ") + name + " data unpacks to more than " +
               std::to_string(max_unpacked >> 20) + " MiB, more than any block of a tape");
    o.framed = true;
  } else if (after) {
    damage(o, pos, std::string("a record with bytes after the end of its ") + name + " data");
  } else if (broken || !ended) {
    damage(o, pos, std::string("a record whose ") + name + " data does not unpack");
  }
  return 0;
}

void aws_codec::put_chunks(const unsigned char *p, size_t n, unsigned how, uint32_t &tail, put_batch &out) {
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
    out.copy(h, header);
    out.copy(p + done, k);
    tail = static_cast<uint32_t>(k);
    done += k;
  } while (done < n);
}

int aws_codec::put_block(const unsigned char *p, size_t n, uint32_t &tail, put_batch &out) {
  rec_pos_ = -1;  // the image changes: what was unpacked may be gone
  if (n > hercules_most && w_.strict) {
    return tape_refuse(EINVAL, name_ + ": a block of " + std::to_string(n) +
                                   " bytes: Hercules' tools read at most 65,535-byte blocks, and --format " + format_ +
                                   ":strict writes none longer");
  }
  if (n > hercules_most && !told_long_) {
    told_long_ = true;
    std::fprintf(stderr,
                 "%s: %s: a block of %zu bytes is written in several chunks, as %s allows; Hercules' tools read at "
                 "most 65,535-byte blocks (--format %s:strict refuses longer ones)\n",
                 program_invocation_short_name, name_.c_str(), n, format_, format_);
  }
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

int aws_codec::put_mark(uint32_t &tail, put_batch &out) {
  rec_pos_ = -1;  // the image changes: what was unpacked may be gone
  const unsigned char h[header] = {0,      0, static_cast<unsigned char>(tail), static_cast<unsigned char>(tail >> 8),
                                   f_mark, 0};
  out.copy(h, header);
  tail = 0;
  return 0;
}

}  // namespace

std::unique_ptr<codec> aws_make(byte_source &src, const char *format, const format_opts &o) {
  return std::make_unique<aws_codec>(src, format, false, o);
}

std::unique_ptr<codec> het_make(byte_source &src, const char *format, const format_opts &o) {
  return std::make_unique<aws_codec>(src, format, true, o);
}

namespace {

// A number of the options, from lo to hi.
bool number(const std::string &t, long lo, long hi, long &v) {
  char *end = nullptr;
  errno = 0;
  v = std::strtol(t.c_str(), &end, 10);
  return errno == 0 && end != t.c_str() && *end == '\0' && v >= lo && v <= hi;
}

// :strict last: no block over 65,535 bytes is written.
void take_strict(std::vector<std::string> &parts, format_opts &o) {
  if (parts.size() > 1 && parts.back() == "strict") {
    o.strict = true;
    parts.pop_back();
  }
}

bool take_chunk(const std::string &t, format_opts &o, std::string &why) {
  long v = 0;
  if (!number(t, 1, 65535, v)) {
    why = "the chunk size is 1 to 65535";
    return false;
  }
  o.chunk = static_cast<size_t>(v);
  return true;
}

}  // namespace

// aws[:CHUNK][:strict]
int aws_parse(std::vector<std::string> &parts, format_opts &o, std::string &why) {
  take_strict(parts, o);
  if (parts.size() > 2) {
    why = "too many parts";
    return -1;
  }
  if (parts.size() > 1 && !take_chunk(parts[1], o, why)) return -1;
  return 0;
}

// het[:zlib|bzip2|none[:LEVEL[:CHUNK]]][:strict]
int het_parse(std::vector<std::string> &parts, format_opts &o, std::string &why) {
  take_strict(parts, o);
  if (parts.size() > 4) {
    why = "too many parts";
    return -1;
  }
  if (parts.size() > 1) {
    if (parts[1] == "zlib") o.method = 1;
    else if (parts[1] == "bzip2") o.method = 2;
    else if (parts[1] == "none") o.method = 0;
    else {
      why = "the compression is zlib, bzip2 or none";
      return -1;
    }
  }
  long v = 0;
  if (parts.size() > 2) {
    if (!number(parts[2], 1, 9, v)) {
      why = "the level is 1 to 9";
      return -1;
    }
    o.level = static_cast<int>(v);
  }
  if (parts.size() > 3 && !take_chunk(parts[3], o, why)) return -1;
  return 0;
}
