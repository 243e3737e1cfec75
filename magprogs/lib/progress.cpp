// The status line of a long run, drawn by a thread of its own.
#include "lib/progress.h"

#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "tape/formats.h"
#include "tape/tape.h"

namespace {

// Set once by progress_setup(), before the thread starts.
const char *prog = "";
bool on_terminal;    // standard error is a terminal: the line is kept drawn
int64_t started_ns;  // the run's start, for the rate
sigset_t asking;     // the signals that ask for the line, taken by the thread
bool running;        // the thread runs

// The counts the program's thread notes, read by the line's thread: a
// sequence count, odd while a note is being written, so that a reader
// retries rather than see half of one.
std::atomic<uint64_t> seq;
std::atomic<int64_t> n_file, n_offset{-1};
std::atomic<uint64_t> n_file_blocks, n_file_bytes, n_blocks, n_bytes;
std::atomic<int64_t> input_size;  // progress_size(); 0: not known
std::atomic<bool> draw_wanted;    // on a terminal: the program's thread draws the line at its next note
std::atomic<bool> want_offset{true};  // the offset is noted again (the first note carries it)

// The drawing, by either thread, under one lock.
pthread_mutex_t draw_lock = PTHREAD_MUTEX_INITIALIZER;
bool drawn;               // the line stands on the terminal, with no newline after it
bool ended;               // progress_end(): never drawn again
uint64_t seq_at_clear;    // the notes' count when the line was last cleared
int64_t cleared_ns = -1;  // when; -1: never

// For progress_stop_when(): the program's thread holds run_lock except in
// its reads.
pthread_mutex_t run_lock = PTHREAD_MUTEX_INITIALIZER;
volatile sig_atomic_t *stop_flag;
void (*stop_fn)(void *);
void *stop_ctx;
std::atomic<bool> stop_armed;

// A redraw a few times a second is enough to see a run move; the first
// waits as long, so that a short run draws nothing.  The thread wakes more
// often, to answer a signal at once and to see a stop asked for.
constexpr int64_t redraw_ns = 250'000'000;
constexpr int64_t wake_ns = 100'000'000;
// The line is drawn by the program's thread at a note, where it prints
// nothing; one that has not come to a note for this long waits (in a read),
// and the line's thread draws it, unless a clear came since the last note
// and less than this long ago: then what it was cleared for may not be
// printed yet.
constexpr int64_t stall_ns = 1'000'000'000;
// A stop asked for is left this long to the program's thread.
constexpr int64_t stop_grace_ns = 330'000'000;

int64_t now_ns() {
  struct timespec ts {};
  (void)clock_gettime(CLOCK_MONOTONIC, &ts);  // cannot fail for this clock
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// The counts last noted, whole.
progress_counts noted() {
  progress_counts c;
  for (;;) {
    const uint64_t s = seq.load(std::memory_order_acquire);
    if (s & 1) continue;
    c.file = n_file.load(std::memory_order_relaxed);
    c.file_blocks = n_file_blocks.load(std::memory_order_relaxed);
    c.file_bytes = n_file_bytes.load(std::memory_order_relaxed);
    c.blocks = n_blocks.load(std::memory_order_relaxed);
    c.bytes = n_bytes.load(std::memory_order_relaxed);
    c.offset = n_offset.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (seq.load(std::memory_order_relaxed) == s) return c;
  }
}

// Columns of the terminal, 0 when it does not say.
int columns() {
  struct winsize ws {};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

// Where the offset stood when it was first noted, and when, for the time
// left: written once by the program's thread before the offset itself.
std::atomic<int64_t> base_offset{-1}, base_ns;

// The line, its fields in the order of their use, as many whole fields as
// fit in width columns (0: all): the part read and the time left, the
// rate, the file, the run, the time it has taken.
int make_line(char *line, size_t size, int width) {
  const progress_counts c = noted();
  const int64_t now = now_ns();
  const double secs = static_cast<double>(now - started_ns) / 1e9;
  const double rate = secs > 0 ? static_cast<double>(c.bytes) / secs / 1e6 : 0.0;
  const int64_t total = input_size.load(std::memory_order_relaxed);
  // Each field with what parts it from the one before: the run's time goes
  // with its counts.
  struct field {
    const char *sep;
    char text[80];
  } fields[5];
  int n_fields = 0;
  const int64_t from = base_offset.load(std::memory_order_acquire);
  if (total > 0 && c.offset >= 0 && from >= 0) {
    const int64_t at = c.offset < total ? c.offset : total;
    field &f = fields[n_fields++];
    f.sep = ", ";
    int k = std::snprintf(f.text, sizeof f.text, "%d%%", static_cast<int>(at * 100 / total));
    const double moved = static_cast<double>(at - from);
    const double over = static_cast<double>(now - base_ns.load(std::memory_order_relaxed)) / 1e9;
    if (moved > 0 && over >= 0.5) {
      const auto left = static_cast<long long>(static_cast<double>(total - at) * over / moved + 0.5);
      char *rest = f.text + k;
      const size_t room = sizeof f.text - static_cast<size_t>(k);
      if (left >= 3600)
        (void)std::snprintf(rest, room, ", %lld:%02lld:%02lld left", left / 3600, left / 60 % 60, left % 60);
      else (void)std::snprintf(rest, room, ", %lld:%02lld left", left / 60, left % 60);
    }
  }
  field &r = fields[n_fields++];
  r.sep = ", ";
  if (rate >= 1.0) (void)std::snprintf(r.text, sizeof r.text, "%.1f MB/s", rate);
  else (void)std::snprintf(r.text, sizeof r.text, "%.0f kB/s", rate * 1e3);
  field &f = fields[n_fields++];
  f.sep = "; ";
  (void)std::snprintf(f.text, sizeof f.text, "file %" PRId64 ": %" PRIu64 " blocks, %" PRIu64 " bytes", c.file,
                      c.file_blocks, c.file_bytes);
  field &t = fields[n_fields++];
  t.sep = "; ";
  (void)std::snprintf(t.text, sizeof t.text, "run: %" PRIu64 " blocks, %" PRIu64 " bytes", c.blocks, c.bytes);
  field &d = fields[n_fields++];
  d.sep = ", ";
  (void)std::snprintf(d.text, sizeof d.text, "%.1f s", secs);
  int len = std::snprintf(line, size, "%s", prog);
  for (int i = 0; i < n_fields; ++i) {
    char piece[96];
    const int k = std::snprintf(piece, sizeof piece, "%s%s", i == 0 ? " " : fields[i].sep, fields[i].text);
    if (k < 0 || static_cast<size_t>(len + k) >= size || (width > 0 && len + k > width)) break;
    len += std::snprintf(line + len, size - static_cast<size_t>(len), "%s", piece);
  }
  return len;
}

// A drawn line wider than the terminal would wrap, and "\r" goes back only
// to the start of its last row: one column is kept free.
void draw() {
  char line[512];
  const int cols = columns();
  const int n = make_line(line, sizeof line, cols > 1 ? cols - 1 : 0);
  // What goes to a terminal is only the line for people: a failed write of
  // it changes nothing in the run.
  (void)std::fprintf(stderr, "\r%.*s\033[K", n, line);
  drawn = true;
}

void erase() {
  if (!drawn) return;
  (void)std::fputs("\r\033[K", stderr);  // as above: only for people
  drawn = false;
}

// SIGUSR1: the line once, whole, with a newline; on a terminal drawn again
// at the next note.
void answer() {
  char line[512];
  pthread_mutex_lock(&draw_lock);
  const int n = make_line(line, sizeof line, 0);
  erase();
  (void)std::fprintf(stderr, "%.*s\n", n, line);  // as above
  pthread_mutex_unlock(&draw_lock);
  if (on_terminal) draw_wanted.store(true, std::memory_order_relaxed);
}

// On a terminal: the line asked of the program's thread when it is due,
// and drawn here when that thread has stalled in a read.
void redraw(int64_t now, int64_t &next_ns, int64_t &wanted_ns) {
  if (now >= next_ns) {
    next_ns = now + redraw_ns;
    if (!draw_wanted.exchange(true, std::memory_order_relaxed)) wanted_ns = now;
  }
  if (!draw_wanted.load(std::memory_order_relaxed) || now - wanted_ns < stall_ns) return;
  pthread_mutex_lock(&draw_lock);
  const bool printed = cleared_ns < 0 || seq.load(std::memory_order_relaxed) != seq_at_clear ||
                       now - cleared_ns >= stall_ns;
  if (!ended && printed && draw_wanted.exchange(false, std::memory_order_relaxed)) draw();
  pthread_mutex_unlock(&draw_lock);
}

// A stop asked for and not taken by the program's thread: taken here once
// that thread waits in a read.
void take_stop(int64_t now, int64_t &asked_ns) {
  if (!stop_armed.load(std::memory_order_acquire) || *stop_flag == 0) return;
  if (asked_ns < 0) asked_ns = now;
  if (now - asked_ns < stop_grace_ns) return;
  if (pthread_mutex_trylock(&run_lock) != 0) return;  // busy outside a read: it sees the flag itself
  pthread_mutex_lock(&draw_lock);
  erase();
  ended = true;
  pthread_mutex_unlock(&draw_lock);
  stop_fn(stop_ctx);  // ends the process
  std::_Exit(1);      // a stop that returns still stops
}

void *line_thread(void *) {
  // The termination signals are the program's: its handlers run where its
  // holds are (tape/signals.h), not here.
  sigset_t theirs;
  sigemptyset(&theirs);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) sigaddset(&theirs, sig);
  (void)pthread_sigmask(SIG_BLOCK, &theirs, nullptr);  // cannot fail for a valid set
  int64_t asked_ns = -1;
  int64_t next_ns = started_ns + redraw_ns;  // on a terminal, when the line is due next
  int64_t wanted_ns = 0;                     // since when the program's thread is asked to draw it
  for (;;) {
    struct timespec wait {
      0, wake_ns
    };
    const int sig = sigtimedwait(&asking, nullptr, &wait);
    const int64_t now = now_ns();
    want_offset.store(true, std::memory_order_relaxed);
    if (sig > 0) answer();
    if (on_terminal) redraw(now, next_ns, wanted_ns);
    take_stop(now, asked_ns);
  }
  return nullptr;
}

// Whether sig is to be taken: not when the process was started with it
// ignored.
int wanted(int sig, bool &take) {
  struct sigaction old {};
  if (sigaction(sig, nullptr, &old) != 0) return -1;
  take = old.sa_handler != SIG_IGN;
  return 0;
}

}  // namespace

int progress_setup(const char *tag) {
  if (running) return 0;
  prog = tag;
  on_terminal = isatty(STDERR_FILENO) == 1;
  started_ns = now_ns();
  sigemptyset(&asking);
  bool take = false;
  if (wanted(SIGUSR1, take) != 0) return -1;
  if (take) sigaddset(&asking, SIGUSR1);
#ifdef SIGINFO
  if (wanted(SIGINFO, take) != 0) return -1;
  if (take) sigaddset(&asking, SIGINFO);
#endif
  // Blocked here, and so in every thread started from now on: the signals
  // wait for the line's thread, and no read of the program is interrupted.
  if (int e = pthread_sigmask(SIG_BLOCK, &asking, nullptr); e != 0) {
    errno = e;
    return -1;
  }
  pthread_attr_t attr;
  pthread_t t;
  int e = pthread_attr_init(&attr);
  if (e == 0) e = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (e == 0) e = pthread_attr_setstacksize(&attr, 256 << 10);
  if (e == 0) e = pthread_create(&t, &attr, line_thread, nullptr);
  (void)pthread_attr_destroy(&attr);  // cannot fail for an initialised one
  if (e != 0) {
    errno = e;
    return -1;
  }
  running = true;
  return std::atexit(progress_end) == 0 ? 0 : -1;
}

int64_t progress_image_size(int fd) {
  const char *compression = nullptr;
  struct stat sb {};
  if (tape_kind(fd) != tape_image || !tape_format_name(fd, &compression) || compression || fstat(fd, &sb) != 0 ||
      !S_ISREG(sb.st_mode))
    return 0;
  return sb.st_size;
}

int64_t progress_image_offset(int fd) {
  tape_met met;
  return tape_last(fd, &met) == 0 ? met.offset : -1;
}

void progress_size(int64_t bytes) {
  // Another input: its offsets start again.
  base_offset.store(-1, std::memory_order_relaxed);
  n_offset.store(-1, std::memory_order_relaxed);
  want_offset.store(true, std::memory_order_relaxed);
  input_size.store(bytes > 0 ? bytes : 0, std::memory_order_relaxed);
}

void progress_note(const progress_counts &c) {
  const uint64_t s = seq.load(std::memory_order_relaxed);
  seq.store(s + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  n_file.store(c.file, std::memory_order_relaxed);
  n_file_blocks.store(c.file_blocks, std::memory_order_relaxed);
  n_file_bytes.store(c.file_bytes, std::memory_order_relaxed);
  n_blocks.store(c.blocks, std::memory_order_relaxed);
  n_bytes.store(c.bytes, std::memory_order_relaxed);
  if (c.offset >= 0) {
    if (base_offset.load(std::memory_order_relaxed) < 0) {
      base_ns.store(now_ns(), std::memory_order_relaxed);
      base_offset.store(c.offset, std::memory_order_release);
    }
    n_offset.store(c.offset, std::memory_order_relaxed);
  }
  seq.store(s + 2, std::memory_order_release);
  // Here the program's thread prints nothing: the place to draw the line.
  if (draw_wanted.load(std::memory_order_relaxed) && draw_wanted.exchange(false, std::memory_order_relaxed)) {
    pthread_mutex_lock(&draw_lock);
    if (!ended) draw();
    pthread_mutex_unlock(&draw_lock);
  }
}

bool progress_due() {
  if (!want_offset.load(std::memory_order_relaxed)) return false;
  want_offset.store(false, std::memory_order_relaxed);
  return true;
}

void progress_clear() {
  if (!running) return;
  pthread_mutex_lock(&draw_lock);
  erase();
  seq_at_clear = seq.load(std::memory_order_relaxed);
  cleared_ns = now_ns();
  pthread_mutex_unlock(&draw_lock);
}

void progress_end() {
  if (!running) return;
  pthread_mutex_lock(&draw_lock);
  erase();
  ended = true;
  pthread_mutex_unlock(&draw_lock);
}

void progress_stop_when(volatile sig_atomic_t *flag, void (*stop)(void *ctx), void *ctx) {
  pthread_mutex_lock(&run_lock);
  stop_flag = flag;
  stop_fn = stop;
  stop_ctx = ctx;
  stop_armed.store(true, std::memory_order_release);
}

progress_read::progress_read() {
  if (stop_armed.load(std::memory_order_relaxed)) pthread_mutex_unlock(&run_lock);
}

progress_read::~progress_read() {
  if (stop_armed.load(std::memory_order_relaxed)) pthread_mutex_lock(&run_lock);
}
