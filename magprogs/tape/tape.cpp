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

tape_dev *find(int fd) {
  auto it = tapes().find(fd);
  return it == tapes().end() ? nullptr : it->second.get();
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
  return fd;
}

int tape_attach_device(int fd, const st_ops *ops) {
  auto t = st_open(fd, *ops);
  if (!t) return -1;
  tapes()[fd] = std::move(t);
  return fd;
}

ssize_t tape_read(int fd, void *buf, size_t n) {
  if (tape_dev *t = find(fd)) return t->read(buf, n);
  return ::read(fd, buf, n);
}

ssize_t tape_write(int fd, const void *buf, size_t n) {
  if (tape_dev *t = find(fd)) return t->write(buf, n);
  return ::write(fd, buf, n);
}

int tape_ioctl(int fd, unsigned long request, void *arg) {
  tape_dev *t = find(fd);
  if (!t) return ::ioctl(fd, request, arg);
  if (request == MTIOCTOP) return t->op(*static_cast<struct mtop *>(arg));
  if (request == MTIOCGET) return t->status(*static_cast<struct mtget *>(arg));
  errno = ENOTTY;
  return -1;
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
  return r;
}
