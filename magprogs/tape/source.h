// Where the bytes of an image come from: a file read at any offset through
// a read-ahead window (and written), or a stream (a pipe, a decompressor)
// read once from its start.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// Bytes in order, once: a pipe, or a decompressor over one.
class byte_stream {
 public:
  virtual ~byte_stream() = default;
  // Up to n bytes; 0 at the end, -1 with errno set on failure.
  virtual ssize_t pull(unsigned char *p, size_t n) = 0;
  // The compression read through ("gzip"), or nullptr for none.
  virtual const char *compression() const { return nullptr; }
};

// A compression named by the first bytes of a file, or nullptr.
const char *compression_magic(const unsigned char *p, size_t n);

// The stream of fd, after the bytes `head` already read from it,
// decompressed when `compression` names one.  nullptr with errno set when
// the decompressor cannot be set up.
std::unique_ptr<byte_stream> open_stream(int fd, std::vector<unsigned char> head, const char *compression);

class byte_source {
 public:
  virtual ~byte_source() = default;
  // The bytes [off, off + len): a pointer to them, valid until the next call,
  // with got set to how many there are (fewer only at the end).  A file
  // reads them into its window, from off on, as far as the window goes.
  // nullptr with errno set when they cannot be read (ESPIPE: behind a
  // stream).
  virtual const unsigned char *at(off_t off, size_t len, size_t &got) = 0;
  // As at(), for a look that leaves the window where it is: a file takes
  // them from the window when it holds them all, else reads them alone
  // into spare (len bytes).
  const unsigned char *glance(off_t off, size_t len, unsigned char *spare, size_t &got) {
    if (off >= win_off_ && off + static_cast<off_t>(len) <= win_off_ + static_cast<off_t>(win_len_)) {
      got = len;
      return win_ + (off - win_off_);
    }
    return glance_alone(off, len, spare, got);
  }
  // glance() of bytes that the window does not hold.
  virtual const unsigned char *glance_alone(off_t off, size_t len, unsigned char *spare, size_t &got) {
    (void)spare;  // a stream keeps what it has read
    return at(off, len, got);
  }
  // Copies the len bytes at off into buf: a file what its window holds of
  // them, the rest straight from the file.  0, or -1 with errno set (EIO
  // when the source holds fewer than it did).
  virtual int copy_out(off_t off, unsigned char *buf, size_t len);
  // The bytes the source has at hand from off on, without reading: a
  // pointer to them and their count in avail (0: none).  For the fast paths
  // of a file; a stream hands none out.
  const unsigned char *held(off_t off, size_t &avail) const {
    if (off < win_off_ || off >= win_off_ + static_cast<off_t>(win_len_)) {
      avail = 0;
      return nullptr;
    }
    avail = win_len_ - static_cast<size_t>(off - win_off_);
    return win_ + (off - win_off_);
  }
  // The most bytes one at() takes into the window: a record larger than it
  // is read past it (a file) or not held at all (a stream).
  virtual size_t window() const = 0;
  // Nothing before off is asked for again.
  virtual void release(off_t /*off*/) {}
  virtual bool seekable() const = 0;
  // Bytes of the image; on a stream those seen so far.
  int64_t size() const { return size_; }
  // A stream's compression, or nullptr.
  virtual const char *compression() const { return nullptr; }
  // A stream keeps in memory the bytes of a record of at most n bytes (and
  // of a block the tools read, whatever n), and no more: a codec asks for
  // no record longer than most_held(), and at() fails with EFBIG for bytes
  // beyond what the stream keeps.  A file has no such limit.
  virtual void hold(size_t /*n*/) {}
  virtual uint64_t most_held() const { return UINT64_MAX; }
  // At the end of the tape's data: a compressed stream is read on to its
  // end and checked there.  0 when it ends soundly (and for anything that
  // is not compressed); -1 with errno EIO and tape_reason() set when its
  // check fails, it is cut off, or bytes that are no part of it follow it,
  // the same at every call after.
  virtual int finish() { return 0; }

  // Writing (a file only).  Cuts the file at `at` when it is longer: all
  // that followed is gone, as on a tape.  0, or -1 with errno set.
  virtual int cut(off_t /*at*/) {
    errno = EBADF;
    return -1;
  }
  // Writes the total bytes of iov at `at` (cnt pieces, any number of them).
  // Returns the bytes written: total, or fewer with errno set when the
  // writing failed there; the caller cuts the file back.
  virtual size_t put_out(off_t /*at*/, struct iovec * /*iov*/, size_t /*cnt*/, size_t /*total*/) {
    errno = EBADF;
    return 0;
  }
  // After a failed write: cuts the file back to `at`, keeping errno.  Should
  // the cut fail as well, the file keeps its real length, and what is left
  // of the object reads as damage, never as data.
  virtual void cut_back(off_t /*at*/) {}
  // What is written reaches the disc (fsync).  0, or -1 with errno set.
  virtual int sync() { return 0; }
  // Starts writing to the disc without waiting for it: only a hint.
  virtual void write_behind() {}

 protected:
  int64_t size_ = 0;  // size(), kept by the source as it reads and writes
  // The window of a file: win_len_ bytes of it from win_off_ at win_.
  const unsigned char *win_ = nullptr;
  off_t win_off_ = 0;
  size_t win_len_ = 0;
};

// A file of `size` bytes on fd, read through a window of `window` bytes, or
// (0) of the size file_source_window() set when it was made.
std::unique_ptr<byte_source> file_source(int fd, int64_t size, size_t window = 0);
// The window of the file sources made after the call (tape_image_window()).
int file_source_window(size_t bytes);
// The pwritev of every file source's writes (tape_image_pwritev()).
void file_source_pwritev(ssize_t (*fn)(int fd, const struct iovec *iov, int cnt, off_t at));

// The source of a stream, read once.
std::unique_ptr<byte_source> stream_source(std::unique_ptr<byte_stream> s);
// The memory a decompressor may take (tape_decoder_memory()).
int stream_decoder_memory(size_t bytes);

// The tap of the streams this thread opens (tape_stream_tap()).
void stream_source_tap(void (*take)(void *ctx, const unsigned char *p, size_t len), void *ctx);
