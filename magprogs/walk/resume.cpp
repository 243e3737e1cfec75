// What a run that goes on where an earlier one stopped needs (resume.h).
#include "walk/resume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tape/tape.h"

namespace {

// The count of one spacing: a driver takes an int.
constexpr int64_t most_at_once = 1 << 30;

// n times op, in counts a driver takes: 0, or -1 with errno of the one that
// failed.
int space(int fd, int op, int64_t n) {
  while (n > 0) {
    const int k = static_cast<int>(std::min(n, most_at_once));
    if (tape_op(fd, op, k) < 0) return -1;
    n -= k;
  }
  return 0;
}

}  // namespace

int read_small_file(const std::string &path, size_t most, std::string &text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat sb {};
  int e = 0;
  text.clear();
  if (::fstat(fd, &sb) < 0) e = errno;
  else if (!S_ISREG(sb.st_mode) || static_cast<uint64_t>(sb.st_size) > most) e = EINVAL;
  char buf[65536];
  for (ssize_t r; e == 0 && (r = ::read(fd, buf, sizeof buf)) != 0;) {
    if (r < 0 && errno != EINTR) e = errno;
    if (r > 0) text.append(buf, static_cast<size_t>(r));
  }
  (void)::close(fd);  // only read
  errno = e;
  return e == 0 ? 0 : -1;
}

int64_t status_fileno(int fd) {
  struct mtget st {};
  return tape_ioctl(fd, MTIOCGET, &st) == 0 ? st.mt_fileno : -1;
}

int space_over_file(int fd, int64_t file, int64_t blocks, std::string &why) {
  const std::string name = "file " + std::to_string(file);
  if (blocks < 0) {
    if (tape_op(fd, MTFSF, 1) < 0) why = name + " cannot be spaced over: " + std::strerror(errno);
    else if (status_fileno(fd) != file + 1) why = "the data ends in " + name + ", before its file mark";
    else return 0;
    return -1;
  }
  if (space(fd, MTFSR, blocks) < 0) {
    const int e = errno;
    // A spacing that meets a mark stops past it.
    if (status_fileno(fd) == file + 1) why = name + " holds fewer blocks than " + std::to_string(blocks);
    else why = name + " cannot be spaced over: " + std::strerror(e);
    return -1;
  }
  if (tape_op(fd, MTFSR, 1) == 0) {
    why = name + " holds more blocks than " + std::to_string(blocks);
    return -1;
  }
  const int e = errno;
  if (status_fileno(fd) == file + 1) return 0;
  why = name + " has no file mark after its " + std::to_string(blocks) + " blocks: " + std::strerror(e);
  return -1;
}

int space_to_file(int fd, int64_t start_file, int64_t start_block, std::span<const int64_t> blocks, std::string &why) {
  const std::string began = "file " + std::to_string(start_file) + ", where the run began";
  if (space(fd, MTFSF, start_file) < 0) {
    why = "cannot be spaced to " + began + ": " + std::strerror(errno);
    return -1;
  }
  if (status_fileno(fd) != start_file) {
    why = "holds no " + began;
    return -1;
  }
  if (space(fd, MTFSR, start_block) < 0) {
    why = "cannot be spaced to block " + std::to_string(start_block) + " of " + began + ": " + std::strerror(errno);
    return -1;
  }
  for (size_t i = 0; i < blocks.size(); ++i) {
    // The first file is checked from where the run began in it.
    if (space_over_file(fd, start_file + static_cast<int64_t>(i), blocks[i], why) < 0) return -1;
  }
  return 0;
}
