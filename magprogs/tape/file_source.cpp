// An image file as a byte source: read at any offset through a window read
// ahead in one large pread, so that small records cost no system call of
// their own, and written with as few pwritevs as the bytes take.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "tape/source.h"

namespace {

// Read ahead per system call, for the files opened from now on.  The fuzz
// targets make it tiny (tape_image_window()), so that short images already
// reach every path of the window.
constexpr size_t least_window = 8;  // a SIMH word and a trailer
constexpr size_t default_window = 1 << 20;
size_t window_size = default_window;

// The pwritev of every write; a test's own with tape_image_pwritev().
ssize_t (*image_pwritev)(int fd, const struct iovec *iov, int cnt, off_t at) = ::pwritev;

constexpr size_t max_iov = IOV_MAX;
const unsigned char nothing[1] = {0};  // where no bytes are: a pointer all the same

class file_src final : public byte_source {
 public:
  file_src(int fd, int64_t size, size_t window) : fd_(fd), win_size_(window > 0 ? window : window_size) {
    size_ = size;
  }
  const unsigned char *at(off_t off, size_t len, size_t &got) override;
  const unsigned char *glance_alone(off_t off, size_t len, unsigned char *spare, size_t &got) override;
  int copy_out(off_t off, unsigned char *buf, size_t len) override;
  size_t window() const override { return win_size_; }
  bool seekable() const override { return true; }
  int cut(off_t at) override;
  size_t put_out(off_t at, struct iovec *iov, size_t cnt, size_t total) override;
  void cut_back(off_t at) override;
  int sync() override { return ::fsync(fd_); }
  void write_behind() override {
    // Only a hint: the sync at the next mark or at close is what counts.
    (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
  }

 private:
  int fd_;                               // the image, open O_RDWR for writing, else O_RDONLY
  size_t win_size_;                      // bytes read ahead, as window_size stood at the open
  std::unique_ptr<unsigned char[]> buf_;  // the window's memory, allocated when first read into
  size_t buf_size_ = 0;
};

// [off, off + len) as far as the file holds it, read ahead from off when the
// window does not hold it yet: win_size_ bytes, or len when that is more.
const unsigned char *file_src::at(off_t off, size_t len, size_t &got) {
  got = 0;
  if (off >= size_) return nothing;
  if (static_cast<uint64_t>(size_ - off) < len) len = static_cast<size_t>(size_ - off);
  if (off >= win_off_ && off + static_cast<off_t>(len) <= win_off_ + static_cast<off_t>(win_len_)) {
    got = len;
    return win_ + (off - win_off_);
  }
  size_t want = std::max(len, win_size_);
  if (static_cast<uint64_t>(size_ - off) < want) want = static_cast<size_t>(size_ - off);
  if (buf_size_ < want) {
    win_len_ = 0;
    buf_.reset(new unsigned char[want]);
    buf_size_ = want;
    win_ = buf_.get();
  }
  win_len_ = 0;
  win_off_ = off;
  while (win_len_ < want) {
    ssize_t r = ::pread(fd_, buf_.get() + win_len_, want - win_len_, off + static_cast<off_t>(win_len_));
    if (r < 0) {
      if (errno == EINTR) continue;
      win_len_ = 0;
      return nullptr;
    }
    if (r == 0) break;  // the file is shorter than it was: what is there counts
    win_len_ += static_cast<size_t>(r);
  }
  got = std::min(len, win_len_);
  return win_;
}

// Bytes that the window does not hold are read alone, so that the window
// stays where it is: a record's trailer that the window does not hold is
// that of a record longer than the window, and not worth a window of its
// own.
const unsigned char *file_src::glance_alone(off_t off, size_t len, unsigned char *spare, size_t &got) {
  got = 0;
  if (off + static_cast<off_t>(len) > size_) return spare;  // no whole piece there
  for (;;) {
    const ssize_t r = ::pread(fd_, spare + got, len - got, off + static_cast<off_t>(got));
    if (r > 0 && (got += static_cast<size_t>(r)) == len) return spare;
    if (r < 0 && errno != EINTR) return nullptr;
    if (r == 0) return spare;  // the file is shorter than it was
  }
}

// The part the window holds first, then straight from the file into buf.
int file_src::copy_out(off_t off, unsigned char *buf, size_t len) {
  size_t done = 0;
  if (off >= win_off_ && off < win_off_ + static_cast<off_t>(win_len_)) {
    done = std::min(static_cast<size_t>(win_off_ + static_cast<off_t>(win_len_) - off), len);
    std::memcpy(buf, win_ + (off - win_off_), done);
  }
  while (done < len) {
    ssize_t r = ::pread(fd_, buf + done, len - done, off + static_cast<off_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) {
      errno = EIO;  // the file shrank under us; the record's trailer was there a moment ago
      return -1;
    }
    done += static_cast<size_t>(r);
  }
  return 0;
}

int file_src::cut(off_t at) {
  win_len_ = 0;  // what the window holds is about to change
  if (at < size_) {
    if (::ftruncate(fd_, at) < 0) return -1;
    size_ = at;
  }
  return 0;
}

size_t file_src::put_out(off_t at, struct iovec *iov, size_t cnt, size_t total) {
  win_len_ = 0;
  size_t done = 0;
  while (done < total) {
    const int some = static_cast<int>(std::min(cnt, max_iov));
    ssize_t r = image_pwritev(fd_, iov, some, at + static_cast<off_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r == 0) errno = ENOSPC;
      break;
    }
    done += static_cast<size_t>(r);
    // A short write (disc full, size limit): go on with the rest, so that
    // the next call reports why.
    for (size_t k = static_cast<size_t>(r); k > 0 || (cnt > 0 && iov->iov_len == 0);) {
      if (k >= iov->iov_len) {
        k -= iov->iov_len;
        ++iov;
        --cnt;
      } else {
        iov->iov_base = static_cast<char *>(iov->iov_base) + k;
        iov->iov_len -= k;
        k = 0;
      }
    }
  }
  if (at + static_cast<off_t>(done) > size_) size_ = at + static_cast<off_t>(done);
  return done;
}

void file_src::cut_back(off_t at) {
  const int e = errno;
  struct stat sb {};
  if (::ftruncate(fd_, at) == 0) size_ = at;
  else if (::fstat(fd_, &sb) == 0) size_ = sb.st_size;
  errno = e;
}

}  // namespace

int byte_source::copy_out(off_t off, unsigned char *buf, size_t len) {
  size_t got = 0;
  const unsigned char *p = at(off, len, got);
  if (!p) return -1;
  if (got < len) {
    errno = EIO;
    return -1;
  }
  std::memcpy(buf, p, len);
  return 0;
}

std::unique_ptr<byte_source> file_source(int fd, int64_t size, size_t window) {
  return std::make_unique<file_src>(fd, size, window);
}

int file_source_window(size_t bytes) {
  if (bytes == 0) bytes = default_window;
  if (bytes < least_window) {
    errno = EINVAL;
    return -1;
  }
  window_size = bytes;
  return 0;
}

void file_source_pwritev(ssize_t (*fn)(int fd, const struct iovec *iov, int cnt, off_t at)) {
  image_pwritev = fn ? fn : ::pwritev;
}
