// Dispatch of the tape calls to the kind of tape each descriptor is.
#include "tape/tape_impl.h"

#include "tape/fmt_tape.h"
#include "tape/formats.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <new>
#include <string>

namespace {

// The open tapes, by descriptor.  A process has a few (an input, an output,
// a thread's own open of an image), so a map costs nothing and looks up in
// a step or two.  Threads may open, use and close tapes of their own side by
// side: the map is changed and searched under its lock.  A tape is used by
// one thread at a time.
std::map<int, std::unique_ptr<tape_dev>> &tapes() {
  static std::map<int, std::unique_ptr<tape_dev>> open_tapes;
  return open_tapes;
}
std::mutex tapes_lock;

// The tape each thread found last, since the engine asks for the same one
// block after block.  A thread's own opens and closes clear it; another
// thread's cannot touch the tapes this one uses.
thread_local int found_fd = -1;
thread_local tape_dev *found_tape;

tape_dev *find(int fd) {
  if (fd == found_fd) return found_tape;
  std::lock_guard<std::mutex> hold(tapes_lock);
  auto it = tapes().find(fd);
  found_fd = fd;
  found_tape = it == tapes().end() ? nullptr : it->second.get();
  return found_tape;
}

void forget_found() { found_fd = -1; }

}  // namespace

tape_dev *tape_find(int fd) { return find(fd); }

namespace {

void add_tape(int fd, std::unique_ptr<tape_dev> t) {
  std::lock_guard<std::mutex> hold(tapes_lock);
  tapes()[fd] = std::move(t);
  forget_found();
}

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

}  // namespace

namespace {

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
  else if (image || stream) t = format_open(fd, path, writing, stream);
  else t = st_open(fd, linux_st, path);
  if (!t) {
    int e = errno;
    (void)::close(fd);  // the tape was not used; errno of the refusal wins
    errno = e;
    return -1;
  }
  add_tape(fd, std::move(t));
  return fd;
}

int tape_attach_device(int fd, const st_ops *ops, const char *path) {
  auto t = st_open(fd, *ops, path);
  if (!t) return -1;
  add_tape(fd, std::move(t));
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

ssize_t tape_dev::read_pieces(void *buf, size_t n, size_t max, tape_piece_fn take, void *ctx) {
  const bool image = kind() == tape_image;
  ssize_t r = read(buf, image ? std::min(n, max) : max);
  std::unique_ptr<unsigned char[]> whole;
  // A block longer than buf stays in front of an image's tape for a larger
  // read; a drive has no such second chance, and is given max bytes above.
  if (r < 0 && image && n < max && last_.kind == tape_met::too_long && last_.length > 0 &&
      static_cast<uint64_t>(last_.length) <= max) {
    whole.reset(new (std::nothrow) unsigned char[static_cast<size_t>(last_.length)]);
    if (!whole) {
      errno = ENOMEM;
      return -1;
    }
    buf = whole.get();
    r = read(buf, static_cast<size_t>(last_.length));
  }
  if (r > 0 && take(ctx, static_cast<const unsigned char *>(buf), static_cast<size_t>(r)) != 0) return -1;
  return r;
}

size_t tape_pass_blocks(int fd, size_t n, size_t max, uint64_t *bytes) {
  tape_dev *t = find(fd);
  return t ? t->pass_blocks(n, max, *bytes) : 0;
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

size_t tape_dev::write_blocks(const unsigned char *buf, const uint32_t *lens, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (write(buf, lens[i]) != static_cast<ssize_t>(lens[i])) return i;
    buf += lens[i];
  }
  return count;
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
  std::unique_ptr<tape_dev> t;
  {
    std::lock_guard<std::mutex> hold(tapes_lock);
    auto it = tapes().find(fd);
    if (it != tapes().end()) {
      t = std::move(it->second);
      tapes().erase(it);
    }
  }
  forget_found();
  // The tape is closed outside the lock: an image's close waits for the disc.
  return t ? t->close() : ::close(fd);
}

const char *tape_format_name(int fd, const char **compression) {
  if (compression) *compression = nullptr;
  tape_dev *t = find(fd);
  if (!t || t->kind() != tape_image) return nullptr;
  const char *f = fmt_tape_format(t, compression);
  return f ? f : "simh";
}
