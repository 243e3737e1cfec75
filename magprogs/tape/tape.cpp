// Dispatch of the tape calls to the kind of tape each descriptor is.
#include "tape/tape_impl.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

namespace {

// The open tapes, by descriptor.  A process has at most two (input and
// output), so a map costs nothing and looks up in a step or two.
std::map<int, std::unique_ptr<tape_dev>> &tapes() {
  static std::map<int, std::unique_ptr<tape_dev>> open_tapes;
  return open_tapes;
}

// The tape found last, since the engine asks for the same one block after
// block.  Cleared whenever the set of open tapes changes.
int found_fd = -1;
tape_dev *found_tape;

tape_dev *find(int fd) {
  if (fd == found_fd) return found_tape;
  auto it = tapes().find(fd);
  found_fd = fd;
  found_tape = it == tapes().end() ? nullptr : it->second.get();
  return found_tape;
}

void forget_found() { found_fd = -1; }

// The blocks as one stream of bytes onto a descriptor that is no tape, each
// block failing where its own write would have failed.
size_t stream_blocks(int fd, const unsigned char *buf, const uint32_t *lens, size_t count) {
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) total += lens[i];
  size_t done = 0;   // bytes written
  size_t k = 0;      // the block that holds byte `done`
  size_t start = 0;  // where block k begins
  while (k < count) {
    ssize_t r = ::write(fd, buf + done, total - done);
    if (r <= 0) return k;  // block k's own write would have met this
    done += static_cast<size_t>(r);
    while (k < count && start + lens[k] <= done) start += lens[k++];
    // A write that came back short inside a block: that block's own write
    // would have come back short.  One that stopped between two blocks
    // leaves the next block a write of its own, as it would have had.
    if (k < count && done > start) return k;
  }
  return count;
}

ssize_t sys_read(int fd, void *buf, size_t n) { return ::read(fd, buf, n); }
ssize_t sys_write(int fd, const void *buf, size_t n) { return ::write(fd, buf, n); }
int sys_ioctl(int fd, unsigned long request, void *arg) { return ::ioctl(fd, request, arg); }
int sys_close(int fd) { return ::close(fd); }

constexpr st_ops linux_st = {sys_read, sys_write, sys_ioctl, sys_close};

}  // namespace

int tape_open(const char *path, int flags) {
  const bool writing = (flags & O_ACCMODE) != O_RDONLY;
  // An image written is read as well: positioning it scans it.  A device
  // written is opened write-only: the layer only spaces on it.  Nothing is
  // created or truncated: an empty image is a blank tape.
  struct stat sb {};
  const bool named_image = ::stat(path, &sb) == 0 && S_ISREG(sb.st_mode);
  int mode = !writing ? O_RDONLY : named_image ? O_RDWR : O_WRONLY;
  int fd = ::open(path, mode | O_CLOEXEC);
  if (fd < 0) return -1;
  const bool image = fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode);
  std::unique_ptr<tape_dev> t;
  if (image && mode == O_WRONLY) errno = EAGAIN;  // the name turned into a file while it was opened
  else if (image) t = image_open(fd, writing);
  else t = st_open(fd, linux_st);
  if (!t) {
    int e = errno;
    (void)::close(fd);  // the tape was not used; errno of the refusal wins
    errno = e;
    return -1;
  }
  tapes()[fd] = std::move(t);
  forget_found();
  return fd;
}

int tape_attach_device(int fd, const st_ops *ops) {
  auto t = st_open(fd, *ops);
  if (!t) return -1;
  tapes()[fd] = std::move(t);
  forget_found();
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

int tape_end_hidden(int fd) {
  tape_dev *t = find(fd);
  return t ? t->end_hidden() : -1;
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
  auto it = tapes().find(fd);
  if (it == tapes().end()) return ::close(fd);
  int r = it->second->close();
  tapes().erase(it);
  forget_found();
  return r;
}
