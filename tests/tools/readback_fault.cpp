// A fault put into a tape image between its copy and the check of the copy:
// preloaded into reelcopy -V, it changes one byte of what a read-only
// descriptor of the image named by READBACK_FAULT_FILE reads at
// READBACK_FAULT_OFFSET, so that the image on the disc is whole and only
// the reading back sees the difference, as a failing medium would show it.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Whether fd is open read-only on the file the fault is meant for.
bool faulty(int fd) {
  const char *want = std::getenv("READBACK_FAULT_FILE");
  if (!want || (fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDONLY) return false;
  char link[64], path[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  size_t lw = std::strlen(want), lp = static_cast<size_t>(n);
  return lp >= lw && std::strcmp(path + lp - lw, want) == 0;
}

}  // namespace

extern "C" ssize_t pread(int fd, void *buf, size_t count, off_t offset) {
  using pread_t = ssize_t (*)(int, void *, size_t, off_t);
  static pread_t real = reinterpret_cast<pread_t>(dlsym(RTLD_NEXT, "pread"));
  ssize_t r = real(fd, buf, count, offset);
  const char *at = std::getenv("READBACK_FAULT_OFFSET");
  if (r <= 0 || !at || !faulty(fd)) return r;
  off_t bad = std::atoll(at);
  if (bad >= offset && bad < offset + r) static_cast<unsigned char *>(buf)[bad - offset] ^= 0x20;
  return r;
}
extern "C" ssize_t pread64(int fd, void *buf, size_t count, off_t offset) { return pread(fd, buf, count, offset); }
