// What a tape program makes sure of before it opens anything.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/tcore.h"
#include "lib/progress.h"
#include "tape/signals.h"

int stdout_errno;

namespace {

// The report's writes, each line whole, remembering the errno of the first
// that failed.  A stream in stdio's place, since stdio drops the reason
// with the line it could not write.
ssize_t write_report(void *, const char *buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = write(STDOUT_FILENO, buf + done, n - done);
    if (r > 0) {
      done += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (stdout_errno == 0) stdout_errno = r < 0 ? errno : ENOSPC;  // a write of 0: nothing more fits
    return 0;                                                      // the stream's error
  }
  return static_cast<ssize_t>(n);
}

// Every line of the report ends in a newline: line by line it reaches a
// pipe or a file as it is printed, and nothing of it is still waiting when
// a line goes to standard error, so that a log of both reads in the order
// things happened.
int report_stream() {
  cookie_io_functions_t io{};
  io.write = write_report;
  FILE *report = fopencookie(nullptr, "w", io);
  if (!report || setvbuf(report, nullptr, _IOLBF, BUFSIZ) != 0) return -1;
  stdout = report;  // nothing was printed yet; the system's stream stays unused
  return 0;
}

}  // namespace

int t_startup() {
  if (report_stream() != 0) {
    std::fprintf(stderr, "%s standard output: %s\n", prog_tag, std::strerror(errno));
    return -1;
  }
  // A descriptor 0, 1 or 2 that the caller left closed would be the next one
  // opened: a disc file or the output tape would then receive the report.
  // /dev/null takes its place, lowest first, so each open lands on the one
  // it fills.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (open("/dev/null", O_RDWR) != fd) {
      std::fprintf(stderr, "%s /dev/null: %s\n", prog_tag, std::strerror(errno));
      return -1;
    }
  }
  // Past RLIMIT_FSIZE a write would raise SIGXFSZ and end the process in the
  // middle of a block.  Ignored, the write fails with EFBIG and the run ends
  // with the write error of that block, like on a full disc.
  (void)signal(SIGXFSZ, SIG_IGN);  // cannot fail for a valid signal
  if (tape_signals_setup() != 0) {
    std::fprintf(stderr, "%s signal handlers: %s\n", prog_tag, std::strerror(errno));
    return -1;
  }
  if (progress_setup(prog_tag) != 0) {
    std::fprintf(stderr, "%s signal handlers: %s\n", prog_tag, std::strerror(errno));
    return -1;
  }
  return 0;
}
