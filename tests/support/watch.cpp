/*
 * Runs a program in a child process and collects its output, exit status and running time. The
 * parent polls the read ends in one loop, which also keeps the deadline and the pause, until both
 * outputs have ended or the deadline kills the child. Only then is the child waited for, so a full
 * pipe cannot hold up its exit except during the pause.
 */
#include "support/watch.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "support/run.h"

namespace e2e {

namespace {

// A pseudo-terminal: the master for the test, the slave's path for the
// program.
int open_pty(std::string &slave) {
  int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) throw std::runtime_error("no pseudo-terminal");
  slave = ptsname(m);
  struct winsize ws {};
  ws.ws_col = 80;
  ws.ws_row = 24;
  (void)ioctl(m, TIOCSWINSZ, &ws);  // without a size the line is not cut to it: no harm
  return m;
}

}  // namespace

watch_result watch(const std::string &prog, const std::vector<std::string> &args, const watch_opts &o) {
  watch_result r;
  const std::string dir = o.dir.empty() ? scratch_dir() : o.dir;
  // err stays -1 when merged, which later means there is no second stream to read; with a
  // pseudo-terminal only err[0] is set.
  int out[2], err[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (o.pipe_size > 0) (void)fcntl(out[1], F_SETPIPE_SZ, o.pipe_size);  // the system's least, if smaller
  std::string slave;
  if (o.err_on_pty) err[0] = open_pty(slave);
  else if (!o.merged && pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(out[1], 1);
    if (o.err_on_pty) {
      // A new session has no controlling terminal, so on Linux the slave opened next becomes it.
      setsid();
      int s = open(slave.c_str(), O_RDWR);
      dup2(s, 2);
    } else {
      dup2(o.merged ? out[1] : err[1], 2);
    }
    if (chdir(dir.c_str()) != 0) _exit(126);
    if (o.as_nobody && geteuid() == 0) {
      // The group goes first: once the user is no longer root, setgid would be refused.
      const struct passwd *pw = getpwnam("nobody");
      if (!pw || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) _exit(125);
    }
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(prog.c_str()));
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(prog.c_str(), argv.data());
    _exit(127);
  }
  // The parent must give up its write ends, or the reads would never see the end of the output.
  close(out[1]);
  if (err[1] >= 0) close(err[1]);
  bool out_open = true, err_open = err[0] >= 0;
  bool paused = false, pause_done = o.pause_after == 0, during_done = false;
  auto pause_end = t0, pause_mid = t0;
  const auto deadline = t0 + o.deadline;
  char buf[65536];
  while (out_open || err_open) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      (void)kill(pid, SIGKILL);  // it may have ended just now; waitpid tells
      r.err += "\n[killed at the deadline]\n";
      break;
    }
    // Tested before the end of the pause, so during() and the signal are not missed when a slow
    // turn passes both times.
    if (paused && !during_done && now >= pause_mid) {
      during_done = true;
      if (o.during) o.during();
      if (o.signal) (void)kill(pid, o.signal);
    }
    if (paused && now >= pause_end) {
      paused = false;
      pause_done = true;
    }
    std::vector<pollfd> fds;
    // While paused, standard output is left out of the poll but still counts as open, so the loop
    // goes on; standard error is still read.
    if (out_open && !paused) fds.push_back({out[0], POLLIN, 0});
    if (err_open) fds.push_back({err[0], POLLIN, 0});
    // The 20 ms limit brings the loop back to its clock checks when the program is silent. After
    // EINTR every revents is still 0, so nothing is read.
    int ready = poll(fds.data(), fds.size(), 20);
    if (ready < 0 && errno != EINTR) throw std::runtime_error("poll failed");
    for (const auto &p : fds) {
      if (!p.revents) continue;
      ssize_t n = read(p.fd, buf, sizeof buf);
      // A pseudo-terminal whose last slave is closed reads EIO: its end.
      if (n <= 0) {
        close(p.fd);
        (p.fd == out[0] ? out_open : err_open) = false;
        continue;
      }
      (p.fd == out[0] ? r.out : r.err).append(buf, static_cast<size_t>(n));
      // The pause starts once, after a whole read, so up to a buffer more than pause_after may
      // have come. With 600 ms, the middle is at 300.
      if (p.fd == out[0] && !pause_done && !paused && r.out.size() >= o.pause_after) {
        paused = true;
        pause_mid = std::chrono::steady_clock::now() + o.pause / 2;
        pause_end = pause_mid + o.pause / 2;
      }
    }
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // A child killed by SIGKILL (9) gives 137.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

}  // namespace e2e
