// What a tape program makes sure of before it opens anything.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/tcore.h"
#include "tape/signals.h"

int t_startup() {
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
  return 0;
}
