// The status line of a long run.
#include "tape/progress.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>

namespace {

const char *prog = "";
bool on_terminal;             // standard error is a terminal: the line is kept drawn
bool drawn;                   // the line stands on the terminal, with no newline after it
int64_t started_ns;           // the run's start, for the rate
int64_t next_ns;              // on a terminal, when the line is drawn next
volatile sig_atomic_t asked;  // a signal asked for the line

// A redraw a few times a second is enough to see a run move; the first
// waits as long, so that a short run draws nothing.
constexpr int64_t redraw_ns = 250'000'000;

// The coarse clock costs no system call and moves in steps of a few
// milliseconds, finer than any redraw.
int64_t now_ns() {
  struct timespec ts {};
  (void)clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);  // cannot fail for this clock
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void on_ask(int) { asked = 1; }

// Catches sig unless the process was started with it ignored.
int catch_signal(int sig) {
  struct sigaction old {};
  if (sigaction(sig, nullptr, &old) != 0) return -1;
  if (old.sa_handler == SIG_IGN) return 0;
  struct sigaction sa {};
  sa.sa_handler = on_ask;
  sigemptyset(&sa.sa_mask);
  // A read or write that the signal interrupts goes on: on a drive an
  // interrupted read would count as a failed one.
  sa.sa_flags = SA_RESTART;
  return sigaction(sig, &sa, nullptr);
}

// Columns of the terminal, 0 when it does not say.
int columns() {
  struct winsize ws {};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

}  // namespace

int progress_setup(const char *tag) {
  prog = tag;
  on_terminal = isatty(STDERR_FILENO) == 1;
  started_ns = now_ns();
  next_ns = started_ns + redraw_ns;
  if (catch_signal(SIGUSR1) != 0) return -1;
#ifdef SIGINFO
  if (catch_signal(SIGINFO) != 0) return -1;
#endif
  return 0;
}

bool progress_due() { return asked || (on_terminal && now_ns() >= next_ns); }

void progress_show(const progress_counts &c) {
  const int64_t now = now_ns();
  const double secs = static_cast<double>(now - started_ns) / 1e9;
  const double rate = secs > 0 ? static_cast<double>(c.bytes) / secs / 1e6 : 0.0;
  char line[256];
  int n = std::snprintf(line, sizeof line,
                        "%s file %" PRId64 ": %" PRIu64 " blocks, %" PRIu64 " bytes; run: %" PRIu64 " blocks, %" PRIu64
                        " bytes, %.1f MB/s, %.1f s",
                        prog, c.file, c.file_blocks, c.file_bytes, c.blocks, c.bytes, rate, secs);
  if (n < 0) return;
  if (n >= static_cast<int>(sizeof line)) n = static_cast<int>(sizeof line) - 1;
  // What goes to a terminal is only the line for people: a failed write of
  // it changes nothing in the run.
  if (asked) {
    asked = 0;
    progress_clear();
    (void)std::fprintf(stderr, "%.*s\n", n, line);
  }
  if (on_terminal) {
    // A line longer than the terminal would wrap, and "\r" goes back only
    // to the start of its last row.
    const int cols = columns();
    if (cols > 1 && n > cols - 1) n = cols - 1;
    (void)std::fprintf(stderr, "\r%.*s\033[K", n, line);
    drawn = true;
    next_ns = now + redraw_ns;
  }
}

void progress_clear() {
  if (!drawn) return;
  (void)std::fputs("\r\033[K", stderr);  // as above: only for people
  drawn = false;
}
