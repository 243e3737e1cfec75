// The byte sources of the images read as streams (a pipe, an image
// compressed as a whole), and the decompressors (zlib, libbz2, liblzma,
// libzstd do the work).
#include "tape/source.h"

#include <bzlib.h>
#include <lzma.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tape/reason.h"

namespace {

// The steps in which a stream is read and its buffer grows.
constexpr size_t window_bytes = 128 << 10;
constexpr size_t in_bytes = 1 << 18;      // compressed bytes read per system call
const unsigned char nothing[1] = {0};     // where no bytes are: a pointer all the same

// A stream keeps the bytes of the longest record that the run reads, and at
// least those of the longest block the tools read (their -b goes to 1 MiB),
// so that a read too small for a block still learns its size.  AWS chunks
// of a byte each take seven bytes of the image per byte of the record.
constexpr size_t least_hold = (1 << 20) + 64;
constexpr size_t held_per_byte = 7;

// The most memory a decompressor's window may take (tape_decoder_memory()).
constexpr size_t default_decoder_memory = size_t{128} << 20;
size_t decoder_memory = default_decoder_memory;

ssize_t read_some(int fd, unsigned char *p, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}


// A stream, read once: the bytes from the oldest still wanted on are kept,
// as many as a record the run takes needs and no more.
class stream_src final : public byte_source {
 public:
  explicit stream_src(std::unique_ptr<byte_stream> s) : s_(std::move(s)) {}
  const unsigned char *at(off_t off, size_t len, size_t &got) override;
  void release(off_t off) override;
  // Every record that the stream keeps is taken whole.
  size_t window() const override { return SIZE_MAX; }
  bool seekable() const override { return false; }
  const char *compression() const override { return s_->compression(); }
  void hold(size_t n) override { hold_ = n > least_hold ? n : least_hold; }
  uint64_t most_held() const override { return hold_; }
  int finish() override;

 private:
  // The bytes seen so far: size().
  void seen() { size_ = base_ + static_cast<int64_t>(buf_.size()) + drained_; }
  std::unique_ptr<byte_stream> s_;
  std::vector<unsigned char> buf_;  // the stream's bytes from base_ on
  off_t base_ = 0;
  bool ended_ = false;     // the stream has given its last byte, and is sound to its end
  size_t hold_ = least_hold;  // the longest record the run reads (hold())
  int64_t drained_ = 0;    // bytes read by finish() past the tape's data, and dropped
};

const unsigned char *stream_src::at(off_t off, size_t len, size_t &got) {
  got = 0;
  if (off < base_) {
    errno = ESPIPE;  // gone by: a stream does not go back
    return nullptr;
  }
  const size_t from = static_cast<size_t>(off - base_);
  // A record's bytes in AWS chunks of a few bytes each take several times
  // their length: the bytes kept go that far, and a request beyond them is
  // one for a record longer than the run reads.
  const size_t most = hold_ * held_per_byte + window_bytes;
  const bool beyond = from > most || len > most - from;
  const size_t want = beyond ? most + 1 : from + len;
  while (!ended_ && buf_.size() < want) {
    // In steps of the window, so that the buffer grows with the bytes the
    // stream really has, not with the length a record claims.
    const size_t have = buf_.size();
    buf_.resize(have + window_bytes);
    ssize_t r = s_->pull(buf_.data() + have, window_bytes);
    buf_.resize(have + (r > 0 ? static_cast<size_t>(r) : 0));
    seen();
    if (r < 0) return nullptr;
    if (r == 0) ended_ = true;
  }
  if (beyond && buf_.size() > most) {
    errno = EFBIG;
    return nullptr;
  }
  if (from < buf_.size()) got = buf_.size() - from < len ? buf_.size() - from : len;
  return from < buf_.size() ? buf_.data() + from : nothing;
}

void stream_src::release(off_t off) {
  if (off <= base_) return;
  size_t k = static_cast<size_t>(off - base_);
  if (k < window_bytes || k > buf_.size()) return;  // cheap to keep a little
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(k));
  base_ = off;
}

int stream_src::finish() {
  // A pipe has nothing to check, and may go on for ever after an image's
  // end-of-medium word: it is not read on.
  if (!s_->compression()) return 0;
  std::vector<unsigned char> sink;
  while (!ended_) {
    if (sink.empty()) sink.resize(window_bytes);
    ssize_t r = s_->pull(sink.data(), sink.size());
    if (r < 0) return -1;  // the stream's fault, and its reason, stay: every finish() after fails the same way
    if (r == 0) ended_ = true;
    drained_ += r;
    seen();
  }
  return 0;
}

// The tap of the streams this thread opens (stream_source_tap()).
using tap_fn_t = void (*)(void *ctx, const unsigned char *p, size_t len);
thread_local tap_fn_t tap_fn;
thread_local void *tap_ctx;

// The bytes of fd, after those already read from it to tell what it holds.
// The head is handed to the tap as it is replayed, so the tap has every
// byte of the file once, in order.
class fd_input {
 public:
  fd_input(int fd, std::vector<unsigned char> head)
      : fd_(fd), head_(std::move(head)), tap_(tap_fn), tap_ctx_(tap_ctx) {}
  ssize_t get(unsigned char *p, size_t n) {
    ssize_t r;
    if (used_ < head_.size()) {
      size_t k = head_.size() - used_ < n ? head_.size() - used_ : n;
      std::memcpy(p, head_.data() + used_, k);
      used_ += k;
      r = static_cast<ssize_t>(k);
    } else {
      r = read_some(fd_, p, n);
    }
    if (r > 0 && tap_) tap_(tap_ctx_, p, static_cast<size_t>(r));
    return r;
  }

 private:
  int fd_;
  std::vector<unsigned char> head_;
  size_t used_ = 0;
  tap_fn_t tap_;
  void *tap_ctx_;
};

class raw_stream final : public byte_stream {
 public:
  explicit raw_stream(fd_input in) : in_(std::move(in)) {}
  ssize_t pull(unsigned char *p, size_t n) override { return in_.get(p, n); }

 private:
  fd_input in_;
};

// The compressed bytes come from fd through one input buffer.  A stream is
// sound when its last member (gzip), stream (bzip2, xz) or frame (zstd)
// ends with its check passed and the file ends right after it; the first
// fault met is its reason for good, and every pull after it fails with it.
// The bytes decompressed before a fault are given first.
class packed_stream : public byte_stream {
 protected:
  packed_stream(fd_input in, const char *name, size_t magic)
      : src_(std::move(in)), in_(new unsigned char[in_bytes]), name_(name), magic_(magic) {}
  // Refills the input when it is used up: -1 on failure, else the bytes now there.
  ssize_t fill(const unsigned char *&next, size_t &avail) {
    if (avail > 0 || eof_) return static_cast<ssize_t>(avail);
    ssize_t r = src_.get(in_.get(), in_bytes);
    if (r < 0) return -1;
    if (r == 0) eof_ = true;
    read_ += r;
    next = in_.get();
    avail = static_cast<size_t>(r);
    return r;
  }
  // The file's bytes consumed when `avail` of those read are still unused.
  int64_t consumed(size_t avail) const { return read_ - static_cast<int64_t>(avail); }
  // A member (frame, stream) ended soundly with the file's byte `at`.
  void member_end(int64_t at) {
    any_end_ = true;
    end_at_ = at;
    since_end_ = 0;
  }
  // The input is used up at the end of the file, `out` bytes given so far.
  // After a member's end that is the stream's sound end, unless a few
  // bytes came after it: too few to begin another, they are no part of it.
  ssize_t at_eof(size_t out) {
    if (any_end_ && since_end_ == 0) {
      done_ = true;
      return static_cast<ssize_t>(out);
    }
    if (any_end_ && since_end_ < magic_) return give(out, trailing());
    return give(out, fail(std::string("the ") + name_ + " data is cut off before its end" + unchecked));
  }
  // What a decompressor said is wrong (its own words).
  int damage(const char *what) {
    return fail(std::string("the ") + name_ + " data is damaged: " + what + unchecked);
  }
  // Bytes after the stream's last member that begin no other.
  int trailing() {
    return fail(std::string("the ") + name_ + " data ends at byte " + std::to_string(end_at_) +
                " of the file; the bytes after it are no " + name_ + " data");
  }
  // The stream needs more memory than a decompressor is given here.
  int too_large() {
    return fail(std::string("the ") + name_ + " data needs more than " + std::to_string(decoder_memory >> 20) +
                " MiB of memory to be decompressed: decompress it with " + name_ + " -d first");
  }
  // Out of memory: no fault of the data.
  static int no_memory() {
    errno = ENOMEM;
    return -1;
  }
  int fail(std::string why) {
    broken_ = std::move(why);
    return failed();
  }
  // The fault met, again: -1 with errno EIO and the reason.
  int failed() const {
    tape_set_reason(broken_.c_str());
    errno = EIO;
    return -1;
  }
  // What came before a fault first: the fault itself at the next pull.
  static ssize_t give(size_t out, int fault) {
    (void)fault;  // kept in broken_ (or errno, for memory), and told again at the next pull
    return out > 0 ? static_cast<ssize_t>(out) : -1;
  }
  bool broken() const { return !broken_.empty(); }

  static constexpr const char *unchecked = " (blocks read before this may be wrong)";
  fd_input src_;
  std::unique_ptr<unsigned char[]> in_;
  const char *name_;
  size_t magic_;          // bytes of the magic number that begins a member
  bool eof_ = false;      // the file is read to its end
  bool done_ = false;     // the stream ended soundly
  int64_t read_ = 0;      // bytes read from the file
  bool any_end_ = false;  // a member has ended soundly
  int64_t end_at_ = 0;    // where the last one ended
  size_t since_end_ = 0;  // bytes consumed after it
  std::string broken_;    // the fault, once met
};

// gzip, member after member (pigz and cat make several).
class gzip_stream final : public packed_stream {
 public:
  explicit gzip_stream(fd_input in) : packed_stream(std::move(in), "gzip", 2) {}
  ~gzip_stream() override {
    if (ready_) (void)inflateEnd(&z_);  // nothing is left to report
  }
  int setup() {
    std::memset(&z_, 0, sizeof z_);
    if (inflateInit2(&z_, 15 + 16) != Z_OK) return -1;
    ready_ = true;
    return 0;
  }
  const char *compression() const override { return "gzip"; }
  ssize_t pull(unsigned char *p, size_t n) override {
    if (broken()) return failed();
    size_t out = 0;
    while (out < n && !done_) {
      const unsigned char *next = z_.next_in;
      size_t avail = z_.avail_in;
      if (fill(next, avail) < 0) return give(out, -1);
      z_.next_in = const_cast<unsigned char *>(next);
      z_.avail_in = static_cast<uInt>(avail);
      if (avail == 0 && eof_) return at_eof(out);
      z_.next_out = p + out;
      z_.avail_out = static_cast<uInt>(n - out > (1u << 30) ? 1u << 30 : n - out);
      const uInt before = z_.avail_out;
      const uInt in_before = z_.avail_in;
      int r = inflate(&z_, Z_NO_FLUSH);
      out += before - z_.avail_out;
      since_end_ += in_before - z_.avail_in;
      if (r == Z_STREAM_END) {
        member_end(consumed(z_.avail_in));
        if (inflateReset(&z_) != Z_OK) return give(out, no_memory());
      } else if (r == Z_DATA_ERROR) {
        // A member's header that is none: after a member, bytes that are
        // no part of the stream.
        const bool header = z_.msg && std::strcmp(z_.msg, "incorrect header check") == 0;
        return give(out, any_end_ && header ? trailing() : damage(z_.msg ? z_.msg : "invalid data"));
      } else if (r == Z_MEM_ERROR) {
        return give(out, no_memory());
      } else if (r == Z_NEED_DICT) {
        return give(out, damage("it asks for a preset dictionary"));
      } else if (r != Z_OK && r != Z_BUF_ERROR) {
        return give(out, damage(z_.msg ? z_.msg : "invalid data"));
      }
    }
    return static_cast<ssize_t>(out);
  }

 private:
  z_stream z_{};
  bool ready_ = false;
};

class bzip2_stream final : public packed_stream {
 public:
  explicit bzip2_stream(fd_input in) : packed_stream(std::move(in), "bzip2", 4) {}
  ~bzip2_stream() override {
    if (ready_) (void)BZ2_bzDecompressEnd(&b_);  // nothing is left to report
  }
  int setup() {
    std::memset(&b_, 0, sizeof b_);
    if (BZ2_bzDecompressInit(&b_, 0, 0) != BZ_OK) return -1;
    ready_ = true;
    return 0;
  }
  const char *compression() const override { return "bzip2"; }
  ssize_t pull(unsigned char *p, size_t n) override {
    if (broken()) return failed();
    size_t out = 0;
    while (out < n && !done_) {
      const unsigned char *next = reinterpret_cast<unsigned char *>(b_.next_in);
      size_t avail = b_.avail_in;
      if (fill(next, avail) < 0) return give(out, -1);
      b_.next_in = reinterpret_cast<char *>(const_cast<unsigned char *>(next));
      b_.avail_in = static_cast<unsigned>(avail);
      if (avail == 0 && eof_) return at_eof(out);
      b_.next_out = reinterpret_cast<char *>(p + out);
      b_.avail_out = static_cast<unsigned>(n - out > (1u << 30) ? 1u << 30 : n - out);
      const unsigned before = b_.avail_out;
      const unsigned in_before = b_.avail_in;
      int r = BZ2_bzDecompress(&b_);
      out += before - b_.avail_out;
      since_end_ += in_before - b_.avail_in;
      if (r == BZ_STREAM_END) {
        // Another stream may follow (pbzip2, cat).
        member_end(consumed(b_.avail_in));
        (void)BZ2_bzDecompressEnd(&b_);  // the stream ended well; a new one begins
        ready_ = false;
        char *keep_next = b_.next_in;
        unsigned keep_avail = b_.avail_in;
        std::memset(&b_, 0, sizeof b_);
        if (BZ2_bzDecompressInit(&b_, 0, 0) != BZ_OK) return give(out, no_memory());
        ready_ = true;
        b_.next_in = keep_next;
        b_.avail_in = keep_avail;
      } else if (r == BZ_DATA_ERROR_MAGIC) {
        return give(out, any_end_ ? trailing() : damage("bad magic number"));
      } else if (r == BZ_DATA_ERROR) {
        // bzip2's own words for it.
        return give(out, damage("data integrity (CRC) error in data"));
      } else if (r == BZ_MEM_ERROR) {
        return give(out, no_memory());
      } else if (r != BZ_OK) {
        return give(out, damage("invalid data"));
      }
    }
    return static_cast<ssize_t>(out);
  }

 private:
  bz_stream b_{};
  bool ready_ = false;
};

// xz, stream after stream: each a decoder of its own, so that the bytes
// after the last one are told apart from a damaged stream.  Null bytes in
// fours may pad a stream (xz's stream padding).
class xz_stream final : public packed_stream {
 public:
  explicit xz_stream(fd_input in) : packed_stream(std::move(in), "xz", 6) {}
  ~xz_stream() override { lzma_end(&l_); }
  int setup() { return start() == LZMA_OK ? 0 : -1; }
  const char *compression() const override { return "xz"; }
  ssize_t pull(unsigned char *p, size_t n) override {
    if (broken()) return failed();
    size_t out = 0;
    while (out < n && !done_) {
      const unsigned char *next = l_.next_in;
      size_t avail = l_.avail_in;
      if (fill(next, avail) < 0) return give(out, -1);
      l_.next_in = next;
      l_.avail_in = avail;
      if (between_) {
        // After a stream: its padding, then another stream or the end.
        while (l_.avail_in > 0 && *l_.next_in == 0) {
          ++l_.next_in;
          --l_.avail_in;
          ++padding_;
        }
        if (l_.avail_in == 0 && !eof_) continue;
        if (padding_ % 4 != 0) return give(out, trailing());
        member_end(consumed(l_.avail_in));  // the padding is the stream's
        if (l_.avail_in == 0) return at_eof(out);
        between_ = false;
        const lzma_ret s = start();
        if (s != LZMA_OK) return give(out, s == LZMA_MEM_ERROR ? no_memory() : damage("unsupported options"));
        continue;
      }
      l_.next_out = p + out;
      l_.avail_out = n - out;
      const size_t before = l_.avail_out;
      const size_t in_before = l_.avail_in;
      const bool finish = avail == 0 && eof_;
      lzma_ret r = lzma_code(&l_, finish ? LZMA_FINISH : LZMA_RUN);
      out += before - l_.avail_out;
      since_end_ += in_before - l_.avail_in;
      if (r == LZMA_STREAM_END) {
        between_ = true;
        padding_ = 0;
        member_end(consumed(l_.avail_in));
        continue;
      }
      if (r == LZMA_OK && !(finish && before == l_.avail_out)) continue;
      // xz's own words for each.
      switch (r) {
        case LZMA_OK:
        case LZMA_BUF_ERROR: return at_eof(out);
        case LZMA_FORMAT_ERROR: return give(out, any_end_ ? trailing() : damage("file format not recognized"));
        case LZMA_MEMLIMIT_ERROR: return give(out, too_large());
        case LZMA_MEM_ERROR: return give(out, no_memory());
        case LZMA_OPTIONS_ERROR: return give(out, damage("unsupported options"));
        default: return give(out, damage("compressed data is corrupt"));
      }
    }
    return static_cast<ssize_t>(out);
  }

 private:
  lzma_ret start() {
    lzma_end(&l_);
    const unsigned char *next = l_.next_in;
    const size_t avail = l_.avail_in;
    l_ = LZMA_STREAM_INIT;
    l_.next_in = next;
    l_.avail_in = avail;
    return lzma_stream_decoder(&l_, decoder_memory, 0);
  }
  lzma_stream l_ = LZMA_STREAM_INIT;
  bool between_ = false;  // a stream has ended; its padding or the next is read
  size_t padding_ = 0;    // null bytes after it
};

class zstd_stream final : public packed_stream {
 public:
  explicit zstd_stream(fd_input in) : packed_stream(std::move(in), "zstd", 4), d_(ZSTD_createDStream()) {}
  ~zstd_stream() override { (void)ZSTD_freeDStream(d_); }  // frees only
  int setup() {
    if (!d_ || ZSTD_isError(ZSTD_initDStream(d_))) return -1;
    int log = 10;  // ZSTD_WINDOWLOG_ABSOLUTEMIN
    while (log < 31 && (size_t{1} << (log + 1)) <= decoder_memory) ++log;
    return ZSTD_isError(ZSTD_DCtx_setParameter(d_, ZSTD_d_windowLogMax, log)) ? -1 : 0;
  }
  const char *compression() const override { return "zstd"; }
  ssize_t pull(unsigned char *p, size_t n) override {
    if (broken()) return failed();
    size_t out = 0;
    while (out < n && !done_) {
      const unsigned char *next = static_cast<const unsigned char *>(in_b_.src) + in_b_.pos;
      size_t avail = in_b_.size - in_b_.pos;
      if (fill(next, avail) < 0) return give(out, -1);
      in_b_ = {next, avail, 0};
      if (avail == 0 && eof_) return at_eof(out);
      ZSTD_outBuffer ob{p + out, n - out, 0};
      size_t r = ZSTD_decompressStream(d_, &ob, &in_b_);
      out += ob.pos;
      since_end_ += in_b_.pos;
      if (ZSTD_isError(r)) {
        switch (ZSTD_getErrorCode(r)) {
          case ZSTD_error_prefix_unknown: return give(out, any_end_ ? trailing() : damage(ZSTD_getErrorName(r)));
          case ZSTD_error_frameParameter_windowTooLarge: return give(out, too_large());
          case ZSTD_error_memory_allocation: return give(out, no_memory());
          default: return give(out, damage(ZSTD_getErrorName(r)));
        }
      }
      if (r == 0) member_end(consumed(in_b_.size - in_b_.pos));
    }
    return static_cast<ssize_t>(out);
  }

 private:
  ZSTD_DStream *d_;
  ZSTD_inBuffer in_b_{nullptr, 0, 0};
};

template <class S>
std::unique_ptr<byte_stream> set_up(fd_input in) {
  auto s = std::make_unique<S>(std::move(in));
  if (s->setup() < 0) {
    errno = ENOMEM;
    return nullptr;
  }
  return s;
}

}  // namespace

const char *compression_magic(const unsigned char *p, size_t n) {
  if (n >= 2 && p[0] == 0x1F && p[1] == 0x8B) return "gzip";
  if (n >= 4 && p[0] == 'B' && p[1] == 'Z' && p[2] == 'h' && p[3] >= '1' && p[3] <= '9') return "bzip2";
  if (n >= 6 && std::memcmp(p,
                            "\xFD"
                            "7zXZ\0",
                            6) == 0)
    return "xz";
  if (n >= 4 && p[0] == 0x28 && p[1] == 0xB5 && p[2] == 0x2F && p[3] == 0xFD) return "zstd";
  return nullptr;
}

std::unique_ptr<byte_stream> open_stream(int fd, std::vector<unsigned char> head, const char *compression) {
  fd_input in(fd, std::move(head));
  if (!compression) return std::make_unique<raw_stream>(std::move(in));
  if (std::strcmp(compression, "gzip") == 0) return set_up<gzip_stream>(std::move(in));
  if (std::strcmp(compression, "bzip2") == 0) return set_up<bzip2_stream>(std::move(in));
  if (std::strcmp(compression, "xz") == 0) return set_up<xz_stream>(std::move(in));
  if (std::strcmp(compression, "zstd") == 0) return set_up<zstd_stream>(std::move(in));
  errno = EINVAL;
  return nullptr;
}

void stream_source_tap(tap_fn_t take, void *ctx) {
  tap_fn = take;
  tap_ctx = take ? ctx : nullptr;
}

std::unique_ptr<byte_source> stream_source(std::unique_ptr<byte_stream> s) {
  return std::make_unique<stream_src>(std::move(s));
}

int stream_decoder_memory(size_t bytes) {
  if (bytes == 0) bytes = default_decoder_memory;
  if (bytes < (size_t{1} << 20)) {
    errno = EINVAL;
    return -1;
  }
  decoder_memory = bytes;
  return 0;
}
