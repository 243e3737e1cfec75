// The calls of the tape layer: the open of a tape, and each call passed to
// the kind of tape its descriptor is.
#include "tape/tape.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tape/formats.h"
#include "tape/image_open.h"
#include "tape/reason.h"
#include "tape/registry.h"
#include "tape/source.h"
#include "tape/stdev.h"
#include "tape/tape_seam.h"

namespace {

tape_dev *find(int fd) { return tape_find(fd); }

// The blocks as one stream of bytes onto a descriptor that is no tape, each
// block failing where its own write would have failed.
size_t stream_blocks(int fd, const unsigned char *buf, const uint32_t *lens, size_t count) {
  size_t done = 0;   // bytes written
  size_t k = 0;      // the block that holds byte `done`
  size_t start = 0;  // where block k begins
  while (k < count) {
    // Whole blocks up to write_piece, so that a failure leaves whole blocks
    // as one write per block would; a block larger than that in pieces.
    size_t ask = start + lens[k] - done;
    if (ask > write_piece) ask = write_piece;
    else
      for (size_t j = k + 1, end = start + lens[k]; j < count && end + lens[j] - done <= write_piece; ++j)
        ask = (end += lens[j]) - done;
    ssize_t r = ::write(fd, buf + done, ask);
    if (r <= 0) return k;  // block k's own write would have met this
    done += static_cast<size_t>(r);
    while (k < count && start + lens[k] <= done) start += lens[k++];
    // A write that came back short inside a block: that block's own write
    // would have come back short.  One that stopped between two blocks
    // leaves the next block a write of its own, as it would have had.
    if (static_cast<size_t>(r) < ask && k < count && done > start) return k;
  }
  return count;
}

ssize_t sys_read(int fd, void *buf, size_t n) { return ::read(fd, buf, n); }
ssize_t sys_write(int fd, const void *buf, size_t n) { return ::write(fd, buf, n); }
int sys_ioctl(int fd, unsigned long request, void *arg) { return ::ioctl(fd, request, arg); }
int sys_close(int fd) { return ::close(fd); }

constexpr st_ops linux_st = {sys_read, sys_write, sys_ioctl, sys_close};

// A path that is neither a regular file (an image) nor a character device
// (a drive) nor a directory (which fails at the first tape request) is
// refused before it is opened: the open of a FIFO waits for its other end,
// and none of them has blocks and marks.
int refuse_other(const char *path) {
  if (!tape_refusal(path)) return 0;
  errno = ENODEV;
  return -1;
}

// How long a FIFO given to read waits for the program that writes into it.
constexpr int fifo_wait_ms = 5000;

// A FIFO opened to read without waiting: until its first bytes come (or its
// writer has come and gone), at most fifo_wait_ms, then its reads wait as a
// pipe's do.  0, or -1 with errno set and a reason.
int wait_for_writer(int fd, const char *path) {
  struct pollfd p {};
  p.fd = fd;
  p.events = POLLIN;
  int r;
  do r = ::poll(&p, 1, fifo_wait_ms);
  while (r < 0 && errno == EINTR);
  if (r == 0) {
    tape_set_reason((std::string(path) + ": nothing was written into this FIFO within " +
                     std::to_string(fifo_wait_ms / 1000) +
                     " s: it is read as the image a program writes into it; start that program first")
                        .c_str());
    errno = ENODATA;
    return -1;
  }
  if (r < 0) return -1;
  return fcntl(fd, F_SETFL, O_RDONLY);  // from now on a read waits for the bytes
}

}  // namespace

const char *tape_refusal(const char *path) {
  struct stat sb {};
  if (::stat(path, &sb) != 0) return nullptr;
  if (S_ISSOCK(sb.st_mode)) return "a socket is neither a tape image nor a tape device: it cannot be opened";
  if (S_ISBLK(sb.st_mode))
    return "a block device is neither a tape image nor a tape device: it has no blocks or file marks of a tape";
  return nullptr;
}

int tape_open(const char *path, int flags) {
  tape_open_opts opts;
  opts.format = tape_set_format_choice();
  return tape_open_with(path, flags, opts);
}

int tape_open_with(const char *path, int flags, const tape_open_opts &opts) {
  if (refuse_other(path) != 0) return -1;
  const bool writing = (flags & O_ACCMODE) != O_RDONLY;
  // An image written is read as well: positioning it scans it.  A device
  // written is opened write-only: the layer only spaces on it.  Nothing is
  // created or truncated: an empty image is a blank tape.
  struct stat sb {};
  const bool named_image = ::stat(path, &sb) == 0 && S_ISREG(sb.st_mode);
  if (writing && S_ISFIFO(sb.st_mode)) {
    // Its open would wait for a reader; and a pipe is no tape to write to.
    tape_set_reason((std::string(path) + " is a pipe: a tape is written onto an image file or a drive").c_str());
    errno = ESPIPE;
    return -1;
  }
  int mode = !writing ? O_RDONLY : named_image ? O_RDWR : O_WRONLY;
  // A FIFO read is an image that comes as it is written.  Its open would
  // wait for a writer, for ever if none comes: it is opened without waiting,
  // and then waits a while for the first bytes (a writer that opened and
  // closed again, or a pipe whose writer is gone, reads as a blank tape).
  const bool fifo = !writing && S_ISFIFO(sb.st_mode);
  int fd = ::open(path, mode | O_CLOEXEC | (fifo ? O_NONBLOCK : 0));
  if (fd < 0) return -1;
  if (fifo && wait_for_writer(fd, path) < 0) {
    int e = errno;
    (void)::close(fd);  // never used
    errno = e;
    return -1;
  }
  const bool image = fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode);
  const bool stream = !image && S_ISFIFO(sb.st_mode);  // a pipe: an image read as it comes
  std::unique_ptr<tape_dev> t;
  if (image && mode == O_WRONLY) errno = EAGAIN;  // the name turned into a file while it was opened
  else if (image || stream) t = image_open(fd, path, writing, stream, opts.format);
  else t = st_open(fd, linux_st, path);
  if (!t) {
    int e = errno;
    (void)::close(fd);  // the tape was not used; errno of the refusal wins
    errno = e;
    return -1;
  }
  tape_add(fd, std::move(t));
  return fd;
}

int tape_attach_device(int fd, const st_ops *ops, const char *path) {
  auto t = st_open(fd, *ops, path);
  if (!t) return -1;
  tape_add(fd, std::move(t));
  return fd;
}

ssize_t tape_read(int fd, void *buf, size_t n) {
  if (tape_dev *t = find(fd)) return t->read(buf, n);
  return ::read(fd, buf, n);
}

ssize_t tape_pass(int fd, void *buf, size_t n) {
  if (tape_dev *t = find(fd)) return t->pass(buf, n);
  return ::read(fd, buf, n);
}

ssize_t tape_read_pieces(int fd, void *buf, size_t n, size_t max, tape_piece_fn take, void *ctx) {
  tape_dev *t = find(fd);
  if (!t) {
    errno = EBADF;
    return -1;
  }
  return t->read_pieces(buf, n, max, take, ctx);
}

size_t tape_pass_blocks(int fd, size_t n, size_t max, uint64_t *bytes) {
  tape_dev *t = find(fd);
  return t ? t->pass_blocks(n, max, *bytes) : 0;
}

size_t tape_pass_runs(int fd, size_t n, size_t max, tape_run *runs, size_t most_runs) {
  tape_dev *t = find(fd);
  return t ? t->pass_runs(n, max, runs, most_runs) : 0;
}

ssize_t tape_write(int fd, const void *buf, size_t n) {
  if (tape_dev *t = find(fd)) return t->write(buf, n);
  return ::write(fd, buf, n);
}

size_t tape_write_blocks(int fd, const void *buf, const uint32_t *lens, size_t count) {
  const auto *p = static_cast<const unsigned char *>(buf);
  if (tape_dev *t = find(fd)) return t->write_blocks(p, lens, count);
  return stream_blocks(fd, p, lens, count);
}

void tape_write_behind(int fd) {
  if (tape_dev *t = find(fd)) {
    t->write_behind();
    return;
  }
  // Only a hint to the kernel: on a pipe or a terminal it fails, and there
  // is nothing to start there anyway.
  (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

tape_kind_t tape_kind(int fd) {
  tape_dev *t = find(fd);
  return t ? t->kind() : tape_none;
}

int tape_ioctl(int fd, unsigned long request, void *arg) {
  tape_dev *t = find(fd);
  if (!t) return ::ioctl(fd, request, arg);
  if (request == MTIOCTOP) return t->op(*static_cast<struct mtop *>(arg));
  if (request == MTIOCGET) return t->status(*static_cast<struct mtget *>(arg));
  errno = ENOTTY;
  return -1;
}

int tape_op(int fd, int op, int count) {
  struct mtop cmd {};
  cmd.mt_op = static_cast<short>(op);
  cmd.mt_count = count;
  return tape_ioctl(fd, MTIOCTOP, &cmd);
}

int tape_look_ahead(int fd, tape_ahead *ahead, bool count) {
  *ahead = tape_ahead{};
  tape_dev *t = find(fd);
  if (!t) {
    errno = EBADF;
    return -1;
  }
  return t->look_ahead(*ahead, count);
}

ssize_t tape_write_bad(int fd, const void *buf, size_t n) {
  if (tape_dev *t = find(fd)) return t->write_bad(buf, n);
  errno = ENOTSUP;  // a disc file has no place for a bad block
  return -1;
}

int tape_check_stream(int fd) {
  tape_dev *t = find(fd);
  return t ? t->check_stream() : 0;
}

int tape_end_hidden(int fd) {
  tape_dev *t = find(fd);
  return t ? t->end_hidden() : -1;
}

int tape_on_try(int fd, tape_try_fn fn, void *ctx) {
  tape_dev *t = find(fd);
  if (!t) {
    errno = EBADF;
    return -1;
  }
  t->set_try_hook(fn, ctx);
  return 0;
}

int tape_rereads(int fd, int n) {
  tape_dev *t = find(fd);
  if (!t) {
    errno = EBADF;
    return -1;
  }
  if (n < 0) {
    errno = EINVAL;
    return -1;
  }
  return t->set_rereads(n);
}

int tape_last(int fd, tape_met *met) {
  tape_dev *t = find(fd);
  if (!t) {
    errno = EBADF;
    return -1;
  }
  *met = t->last();
  return 0;
}

int tape_close(int fd) {
  // The tape is closed outside the registry's lock: an image's close waits
  // for the disc.
  std::unique_ptr<tape_dev> t = tape_take(fd);
  return t ? t->close() : ::close(fd);
}

int tape_image_window(size_t bytes) { return file_source_window(bytes); }

void tape_stream_tap(tape_tap_fn take, void *ctx) { stream_source_tap(take, ctx); }

void tape_image_pwritev(tape_pwritev_fn fn) { file_source_pwritev(fn); }

int tape_decoder_memory(size_t bytes) { return stream_decoder_memory(bytes); }
