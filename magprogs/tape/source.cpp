// The byte sources of the images that are not plain SIMH files, and the
// decompressors of images compressed as a whole (zlib, libbz2, liblzma,
// libzstd do the work).
#include "tape/source.h"

#include <bzlib.h>
#include <lzma.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tape/formats.h"
#include "tape/signals.h"
#include "tape/tape.h"

namespace {

// Read ahead per system call from a file.  Every open of an image reads
// its first records through one, to tell its format, and a program may
// open an image on several threads at once: the window stays small.
constexpr size_t window_bytes = 128 << 10;
constexpr size_t in_bytes = 1 << 18;      // compressed bytes read per system call
const unsigned char nothing[1] = {0};     // where no bytes are: a pointer all the same

ssize_t read_some(int fd, unsigned char *p, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

// The compressed data is damaged or cut off: the read fails as a medium error.
ssize_t damaged(const char *compression) {
  const std::string why = std::string("the ") + compression + " data is damaged or cut off there";
  tape_set_reason(why.c_str());
  errno = EIO;
  return -1;
}

// A file read at any offset through a window.
class file_src final : public byte_source {
 public:
  file_src(int fd, int64_t size) : fd_(fd), size_(size) {}
  const unsigned char *at(off_t off, size_t len, size_t &got) override;
  bool seekable() const override { return true; }
  int64_t size() const override { return size_; }
  int put(off_t at, const unsigned char *p, size_t n, size_t &written) override;
  int cut(off_t at) override;
  int sync() override { return ::fsync(fd_); }

 private:
  int fd_;
  int64_t size_;
  std::vector<unsigned char> win_;
  off_t win_off_ = 0;
  size_t win_len_ = 0;
};

const unsigned char *file_src::at(off_t off, size_t len, size_t &got) {
  got = 0;
  if (off >= size_) return nothing;
  if (static_cast<uint64_t>(size_ - off) < len) len = static_cast<size_t>(size_ - off);
  if (off >= win_off_ && off + static_cast<off_t>(len) <= win_off_ + static_cast<off_t>(win_len_)) {
    got = len;
    return win_.data() + (off - win_off_);
  }
  size_t want = len > window_bytes ? len : window_bytes;
  if (static_cast<uint64_t>(size_ - off) < want) want = static_cast<size_t>(size_ - off);
  if (win_.size() < want) win_.resize(want);
  win_off_ = off;
  win_len_ = 0;
  while (win_len_ < want) {
    ssize_t r = ::pread(fd_, win_.data() + win_len_, want - win_len_, off + static_cast<off_t>(win_len_));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      win_len_ = 0;
      return nullptr;
    }
    if (r == 0) break;  // the file is shorter than it was: what is there counts
    win_len_ += static_cast<size_t>(r);
  }
  got = len < win_len_ ? len : win_len_;
  return win_.data();
}

int file_src::cut(off_t at) {
  win_len_ = 0;
  if (::ftruncate(fd_, at) < 0) return -1;
  size_ = at;
  return 0;
}

int file_src::put(off_t at, const unsigned char *p, size_t n, size_t &written) {
  tape_signal_hold hold;  // an object cut off by Ctrl-C would be damage
  written = 0;
  win_len_ = 0;  // what the window holds is about to change
  if (at < size_ && cut(at) < 0) return -1;
  while (written < n) {
    ssize_t r = ::pwrite(fd_, p + written, n - written, at + static_cast<off_t>(written));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r == 0) errno = ENOSPC;
      const int e = errno;
      size_ = at + static_cast<off_t>(written);
      errno = e;
      return -1;
    }
    written += static_cast<size_t>(r);
  }
  size_ = at + static_cast<off_t>(n);
  return 0;
}

// A stream, read once: the bytes from the oldest still wanted on are kept.
class stream_src final : public byte_source {
 public:
  explicit stream_src(std::unique_ptr<byte_stream> s) : s_(std::move(s)) {}
  const unsigned char *at(off_t off, size_t len, size_t &got) override;
  void release(off_t off) override;
  bool seekable() const override { return false; }
  int64_t size() const override { return base_ + static_cast<int64_t>(buf_.size()); }
  const char *compression() const override { return s_->compression(); }

 private:
  std::unique_ptr<byte_stream> s_;
  std::vector<unsigned char> buf_;  // the stream's bytes from base_ on
  off_t base_ = 0;
  bool ended_ = false;
};

const unsigned char *stream_src::at(off_t off, size_t len, size_t &got) {
  got = 0;
  if (off < base_) {
    errno = ESPIPE;  // gone by: a stream does not go back
    return nullptr;
  }
  const size_t from = static_cast<size_t>(off - base_);
  while (!ended_ && buf_.size() < from + len) {
    size_t have = buf_.size();
    size_t more = from + len - have;
    if (more < window_bytes) more = window_bytes;
    buf_.resize(have + more);
    ssize_t r = s_->pull(buf_.data() + have, more);
    buf_.resize(have + (r > 0 ? static_cast<size_t>(r) : 0));
    if (r < 0) return nullptr;
    if (r == 0) ended_ = true;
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

// The tap of the streams this thread opens (tape_stream_tap()).
thread_local tape_tap_fn tap_fn;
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
  tape_tap_fn tap_;
  void *tap_ctx_;
};

class raw_stream final : public byte_stream {
 public:
  explicit raw_stream(fd_input in) : in_(std::move(in)) {}
  ssize_t pull(unsigned char *p, size_t n) override { return in_.get(p, n); }

 private:
  fd_input in_;
};

// The compressed bytes come from fd through one input buffer.
class packed_stream : public byte_stream {
 protected:
  explicit packed_stream(fd_input in) : src_(std::move(in)), in_(new unsigned char[in_bytes]) {}
  // Refills the input when it is used up: -1 on failure, else the bytes now there.
  ssize_t fill(const unsigned char *&next, size_t &avail) {
    if (avail > 0 || eof_) return static_cast<ssize_t>(avail);
    ssize_t r = src_.get(in_.get(), in_bytes);
    if (r < 0) return -1;
    if (r == 0) eof_ = true;
    next = in_.get();
    avail = static_cast<size_t>(r);
    return r;
  }
  fd_input src_;
  std::unique_ptr<unsigned char[]> in_;
  bool eof_ = false;
  bool done_ = false;
};

// gzip, member after member (pigz and cat make several).
class gzip_stream final : public packed_stream {
 public:
  explicit gzip_stream(fd_input in) : packed_stream(std::move(in)) {}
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
    size_t out = 0;
    while (out < n && !done_) {
      const unsigned char *next = z_.next_in;
      size_t avail = z_.avail_in;
      if (fill(next, avail) < 0) return -1;
      z_.next_in = const_cast<unsigned char *>(next);
      z_.avail_in = static_cast<uInt>(avail);
      if (avail == 0 && eof_) {
        if (!member_done_) return out > 0 ? static_cast<ssize_t>(out) : corrupt();  // what came before the fault first
        done_ = true;
        break;
      }
      z_.next_out = p + out;
      z_.avail_out = static_cast<uInt>(n - out > (1u << 30) ? 1u << 30 : n - out);
      const uInt before = z_.avail_out;
      int r = inflate(&z_, Z_NO_FLUSH);
      out += before - z_.avail_out;
      member_done_ = false;
      if (r == Z_STREAM_END) {
        member_done_ = true;
        if (inflateReset(&z_) != Z_OK)
          return out > 0 ? static_cast<ssize_t>(out) : corrupt();  // what came before the fault first
      } else if (r != Z_OK && r != Z_BUF_ERROR) {
        return out > 0 ? static_cast<ssize_t>(out) : corrupt();  // what came before the fault first
      }
    }
    return static_cast<ssize_t>(out);
  }

 private:
  static ssize_t corrupt() { return damaged("gzip"); }
  z_stream z_{};
  bool ready_ = false;
  bool member_done_ = false;
};

class bzip2_stream final : public packed_stream {
 public:
  explicit bzip2_stream(fd_input in) : packed_stream(std::move(in)) {}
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
    size_t out = 0;
    while (out < n && !done_) {
      const unsigned char *next = reinterpret_cast<unsigned char *>(b_.next_in);
      size_t avail = b_.avail_in;
      if (fill(next, avail) < 0) return -1;
      b_.next_in = reinterpret_cast<char *>(const_cast<unsigned char *>(next));
      b_.avail_in = static_cast<unsigned>(avail);
      if (avail == 0 && eof_) {
        if (!stream_done_) return out > 0 ? static_cast<ssize_t>(out) : corrupt();  // what came before the fault first
        done_ = true;
        break;
      }
      b_.next_out = reinterpret_cast<char *>(p + out);
      b_.avail_out = static_cast<unsigned>(n - out > (1u << 30) ? 1u << 30 : n - out);
      const unsigned before = b_.avail_out;
      int r = BZ2_bzDecompress(&b_);
      out += before - b_.avail_out;
      stream_done_ = false;
      if (r == BZ_STREAM_END) {
        // Another stream may follow (pbzip2, cat).
        stream_done_ = true;
        (void)BZ2_bzDecompressEnd(&b_);  // the stream ended well; a new one begins
        ready_ = false;
        char *keep_next = b_.next_in;
        unsigned keep_avail = b_.avail_in;
        std::memset(&b_, 0, sizeof b_);
        if (BZ2_bzDecompressInit(&b_, 0, 0) != BZ_OK)
          return out > 0 ? static_cast<ssize_t>(out) : corrupt();  // what came before the fault first
        ready_ = true;
        b_.next_in = keep_next;
        b_.avail_in = keep_avail;
      } else if (r != BZ_OK) {
        return out > 0 ? static_cast<ssize_t>(out) : corrupt();  // what came before the fault first
      }
    }
    return static_cast<ssize_t>(out);
  }

 private:
  static ssize_t corrupt() { return damaged("bzip2"); }
  bz_stream b_{};
  bool ready_ = false;
  bool stream_done_ = false;
};

class xz_stream final : public packed_stream {
 public:
  explicit xz_stream(fd_input in) : packed_stream(std::move(in)) {}
  ~xz_stream() override { lzma_end(&l_); }
  int setup() { return lzma_stream_decoder(&l_, UINT64_MAX, LZMA_CONCATENATED) == LZMA_OK ? 0 : -1; }
  const char *compression() const override { return "xz"; }
  ssize_t pull(unsigned char *p, size_t n) override {
    size_t out = 0;
    while (out < n && !done_) {
      const unsigned char *next = l_.next_in;
      size_t avail = l_.avail_in;
      if (fill(next, avail) < 0) return -1;
      l_.next_in = next;
      l_.avail_in = avail;
      l_.next_out = p + out;
      l_.avail_out = n - out;
      const size_t before = l_.avail_out;
      lzma_ret r = lzma_code(&l_, avail == 0 && eof_ ? LZMA_FINISH : LZMA_RUN);
      out += before - l_.avail_out;
      if (r == LZMA_STREAM_END) {
        done_ = true;
      } else if (r != LZMA_OK || (avail == 0 && eof_ && before == l_.avail_out)) {
        return out > 0 ? static_cast<ssize_t>(out) : damaged("xz");
      }
    }
    return static_cast<ssize_t>(out);
  }

 private:
  lzma_stream l_ = LZMA_STREAM_INIT;
};

class zstd_stream final : public packed_stream {
 public:
  explicit zstd_stream(fd_input in) : packed_stream(std::move(in)), d_(ZSTD_createDStream()) {}
  ~zstd_stream() override { (void)ZSTD_freeDStream(d_); }  // frees only
  int setup() { return d_ && !ZSTD_isError(ZSTD_initDStream(d_)) ? 0 : -1; }
  const char *compression() const override { return "zstd"; }
  ssize_t pull(unsigned char *p, size_t n) override {
    if (broken_) return damaged("zstd");
    size_t out = 0;
    while (out < n && !done_) {
      const unsigned char *next = static_cast<const unsigned char *>(in_b_.src) + in_b_.pos;
      size_t avail = in_b_.size - in_b_.pos;
      if (fill(next, avail) < 0) return -1;
      in_b_ = {next, avail, 0};
      if (avail == 0 && eof_) {
        if (!frame_done_) return out > 0 ? static_cast<ssize_t>(out) : damaged("zstd");
        done_ = true;
        break;
      }
      ZSTD_outBuffer ob{p + out, n - out, 0};
      size_t r = ZSTD_decompressStream(d_, &ob, &in_b_);
      out += ob.pos;
      if (ZSTD_isError(r)) {
        broken_ = true;  // the stream cannot go on after it
        return out > 0 ? static_cast<ssize_t>(out) : damaged("zstd");
      }
      frame_done_ = r == 0;
    }
    return static_cast<ssize_t>(out);
  }

 private:
  ZSTD_DStream *d_;
  ZSTD_inBuffer in_b_{nullptr, 0, 0};
  bool broken_ = false;
  bool frame_done_ = true;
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

void tape_stream_tap(tape_tap_fn take, void *ctx) {
  tap_fn = take;
  tap_ctx = take ? ctx : nullptr;
}

std::unique_ptr<byte_source> file_source(int fd, int64_t size) { return std::make_unique<file_src>(fd, size); }

std::unique_ptr<byte_source> stream_source(std::unique_ptr<byte_stream> s) {
  return std::make_unique<stream_src>(std::move(s));
}
