#include "support/run.h"

#include "support/tapebuild.h"
#include "tape/formats.h"
#include "tape/tape.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>

#if !defined(REELTOOLS_PATH_BANDCLIMB) || !defined(REELTOOLS_PATH_REELCOPY) || !defined(REELTOOLS_PATH_REELDUMP)
#error "the build names the path of every program the tests run (REELTOOLS_PATH_...)"
#endif

namespace e2e {

namespace {

// Where the build put each program; reelmap, reelbag and reelcmp are there
// only when they are built.
// clang-format off
constexpr std::pair<std::string_view, const char *> programs[] = {
    {"bandclimb", REELTOOLS_PATH_BANDCLIMB},
#ifdef REELTOOLS_PATH_REELBAG
    {"reelbag", REELTOOLS_PATH_REELBAG},
#endif
#ifdef REELTOOLS_PATH_REELCAT
    {"reelcat", REELTOOLS_PATH_REELCAT},
#endif
#ifdef REELTOOLS_PATH_REELCMP
    {"reelcmp", REELTOOLS_PATH_REELCMP},
#endif
    {"reelcopy", REELTOOLS_PATH_REELCOPY},
    {"reeldump", REELTOOLS_PATH_REELDUMP},
#ifdef REELTOOLS_PATH_REELRESCUE
    {"reelrescue", REELTOOLS_PATH_REELRESCUE},
#endif
#ifdef REELTOOLS_PATH_REELMAP
    {"reelmap", REELTOOLS_PATH_REELMAP},
#endif
};
// clang-format on

}  // namespace

std::string bin(const std::string &name) {
  for (const auto &[program, path] : programs)
    if (program == name) return path;
  throw std::invalid_argument("no program " + name + " in this build");
}

std::string strace_path() {
  for (const char *dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    std::string p = std::string(dir) + "/strace";
    if (access(p.c_str(), X_OK) == 0) return run(p, {"-qq", "-o", "/dev/null", "true"}).status == 0 ? p : "";
  }
  return "";
}

std::string real_tapes() {
  if (const char *env = std::getenv("REELTOOLS_REAL_TAPES"); env && *env) return env;
  for (const char *rel : {"/../shared/fixtures/real-tapes", "/../../shared/fixtures/real-tapes"}) {
    std::string d = std::string(REELTOOLS_SOURCE_DIR) + rel;
    if (access(d.c_str(), R_OK | X_OK) == 0) return d;
  }
  return "";
}

std::vector<std::string> traced(const std::string &log, const std::vector<std::string> &filters,
                                const std::string &prog, const std::vector<std::string> &args) {
  std::vector<std::string> a = {"-qq", "-o", log, "-E", "ASAN_OPTIONS=detect_leaks=0"};
  a.insert(a.end(), filters.begin(), filters.end());
  a.push_back(prog);
  a.insert(a.end(), args.begin(), args.end());
  return a;
}

namespace {

// Scratch directories are removed when the test program ends (by the process
// that made them, not by a forked child), unless REELTOOLS_KEEP_SCRATCH is set.
std::vector<std::string> &made_dirs() {
  static std::vector<std::string> dirs;
  return dirs;
}
std::mutex made_dirs_mu;  // a test may run programs from several threads
pid_t maker_pid;

void remove_scratch() {
  if (getpid() != maker_pid || getenv("REELTOOLS_KEEP_SCRATCH")) return;
  std::error_code ec;
  for (const auto &d : made_dirs()) std::filesystem::remove_all(d, ec);
}

}  // namespace

std::string scratch_dir() {
  const std::lock_guard<std::mutex> lock(made_dirs_mu);
  if (made_dirs().empty()) {
    maker_pid = getpid();
    std::atexit(remove_scratch);
  }
  const char *base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/reeltools-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  made_dirs().push_back(buf.data());
  return buf.data();
}

void scratch_in_memory() {
  struct stat sb {};
  if (stat("/dev/shm", &sb) == 0 && S_ISDIR(sb.st_mode) && access("/dev/shm", W_OK) == 0)
    setenv("TMPDIR", "/dev/shm", 1);
}

std::string tapes_dir(const std::vector<std::pair<std::string, std::string>> &images) {
  std::string dir = scratch_dir();
  for (const auto &[name, desc] : images) tb::write_as(dir + "/" + name, desc);
  return dir;
}

void remove_dir(const std::string &dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::map<std::string, std::string> files_in(const std::string &dir) {
  std::map<std::string, std::string> files;
  DIR *d = opendir(dir.c_str());
  if (!d) return files;
  while (dirent *e = readdir(d)) {
    std::string path = dir + "/" + e->d_name;
    struct stat sb {};
    if (lstat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) files[e->d_name] = read_file(path);
  }
  closedir(d);
  return files;
}

run_result run(const std::string &prog, const std::vector<std::string> &args, const run_opts &o) {
  run_result r;
  r.dir = o.dir.empty() ? scratch_dir() : o.dir;
  // Close-on-exec: a program started meanwhile by another thread of the
  // test holds none of this one's pipes, which would keep them open after
  // this one ends.  dup2() leaves the child's own 0, 1 and 2 open.
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    if (chdir(r.dir.c_str()) != 0) _exit(126);
    // SIGXFSZ as a shell leaves it: a program that does not ignore it
    // itself is killed by a write past the limit.
    signal(SIGXFSZ, SIG_DFL);
    if (o.fsize_limit >= 0) {
      struct rlimit rl {};
      rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(o.fsize_limit);
      setrlimit(RLIMIT_FSIZE, &rl);
    }
    for (int fd : o.closed) close(fd);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(prog.c_str()));
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(prog.c_str(), argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  signal(SIGPIPE, SIG_IGN);  // a child that stops reading its input early
  size_t written = 0;
  if (o.input.empty()) {
    close(in[1]);
    in[1] = -1;
  } else if (fcntl(in[1], F_SETFL, O_NONBLOCK) != 0) {
    // A blocking write of more than the pipe holds would wait for a program
    // that waits for its output to be read.
    throw std::runtime_error("fcntl failed");
  }
  bool out_open = true, err_open = true;
  char buf[65536];
  const auto deadline = std::chrono::steady_clock::now() + o.deadline;
  while (out_open || err_open || in[1] >= 0) {
    std::vector<pollfd> fds;
    if (out_open) fds.push_back({out[0], POLLIN, 0});
    if (err_open) fds.push_back({err[0], POLLIN, 0});
    if (in[1] >= 0) fds.push_back({in[1], POLLOUT, 0});
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int ready = left.count() > 0 ? poll(fds.data(), fds.size(), static_cast<int>(left.count())) : 0;
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    if (ready == 0) {
      // Whatever the program has started may still hold the pipes: they are
      // not read to their end.
      (void)kill(pid, SIGKILL);  // it may have ended just now; waitpid tells
      for (int fd : {out_open ? out[0] : -1, err_open ? err[0] : -1, in[1]})
        if (fd >= 0) (void)close(fd);  // read ends and an unfinished input: nothing to keep
      r.timed_out = true;
      r.err += "\n[killed at the deadline of " + std::to_string(o.deadline.count()) + " ms]\n";
      break;
    }
    for (const auto &p : fds) {
      if (!p.revents) continue;
      if (p.fd == in[1]) {
        ssize_t n = write(in[1], o.input.data() + written, o.input.size() - written);
        if (n > 0) written += static_cast<size_t>(n);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n < 0 || written == o.input.size()) {
          close(in[1]);
          in[1] = -1;
        }
        continue;
      }
      ssize_t n = read(p.fd, buf, sizeof buf);
      if (n <= 0) {
        close(p.fd);
        (p.fd == out[0] ? out_open : err_open) = false;
      } else {
        (p.fd == out[0] ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.files = files_in(r.dir);
  return r;
}

void write_image(const std::string &path, const std::string &desc, const char *format) {
  write_file(path, "");
  if (tape_set_format(format) < 0) throw std::runtime_error(std::string("no format ") + format);
  const int fd = tape_open(path.c_str(), O_WRONLY);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  for (const auto &o : tb::parse(tb::build(desc))) {
    const bool ok = o.kind == tb::object::mark
                        ? tape_op(fd, MTWEOF, 1) == 0
                        : tape_write(fd, o.data.data(), o.data.size()) == static_cast<ssize_t>(o.data.size());
    if (!ok) {
      (void)tape_close(fd);  // the image is given up
      (void)tape_set_format(nullptr);
      throw std::runtime_error("cannot write " + path);
    }
  }
  const int closed = tape_close(fd);
  (void)tape_set_format(nullptr);  // the default again, which cannot be refused
  if (closed < 0) throw std::runtime_error("cannot close " + path);
}

std::string real_tape(const std::string &name) {
  const std::string dir = real_tapes();
  if (dir.empty() || ::access((dir + "/" + name).c_str(), R_OK) != 0) return "";
  return dir + "/" + name;
}

}  // namespace e2e
