#include "fuzz_child.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <sanitizer/allocator_interface.h>

// The fuzzer's coverage counters, one section of the program.
extern "C" {
extern uint8_t __start___sancov_cntrs[];
extern uint8_t __stop___sancov_cntrs[];
[[noreturn]] void __real_exit(int status);
}

namespace {

uint8_t *shared;  // the child's counters, for the parent
size_t counters;
bool in_child;

[[noreturn]] void leave(int status) {
  (void)std::fflush(nullptr);  // the output is the parent's to judge
  std::memcpy(shared, __start___sancov_cntrs, counters);
  _exit(status);
}

}  // namespace

extern "C" [[noreturn]] void __wrap_exit(int status) {
  if (in_child) leave(status);
  __real_exit(status);
}

namespace {

// The zygote: its socket, and the body of its runs.
int zygote = -1;
void (*zygote_body)(const std::vector<std::string> &) = nullptr;
size_t malloc_limit = 0;  // -malloc_limit_mb, in bytes; 0: none

// One allocation above the fuzzer's limit ends a child as it ends the
// fuzzer (the fuzzer's own hook is not set in a zygote's children).
void limit_hook(const volatile void *, size_t size) {
  if (malloc_limit == 0 || size <= malloc_limit) return;
  static const char text[] = "fuzz_child: an allocation above -malloc_limit_mb\n";
  (void)!write(2, text, sizeof text - 1);
  abort();
}

// The fuzzer's -malloc_limit_mb (else its -rss_limit_mb, as libFuzzer
// takes it), from its command line.
size_t limit_of_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  size_t malloc_mb = 0, rss_mb = 2048;
  for (std::string a; std::getline(in, a, '\0');) {
    if (a.rfind("-malloc_limit_mb=", 0) == 0) malloc_mb = std::strtoul(a.c_str() + 17, nullptr, 10);
    if (a.rfind("-rss_limit_mb=", 0) == 0) rss_mb = std::strtoul(a.c_str() + 14, nullptr, 10);
  }
  return (malloc_mb ? malloc_mb : rss_mb) << 20;
}

// Words on the socket: their count, then each one's length and bytes.
std::string pack(const std::vector<std::string> &words) {
  std::string s;
  auto put = [&](size_t n) { s.append(reinterpret_cast<const char *>(&n), sizeof n); };
  put(words.size());
  for (const auto &w : words) {
    put(w.size());
    s += w;
  }
  return s;
}

std::vector<std::string> unpack(const std::string &s) {
  std::vector<std::string> words;
  size_t at = 0;
  auto get = [&]() {
    size_t n = 0;
    if (at + sizeof n > s.size()) abort();
    std::memcpy(&n, s.data() + at, sizeof n);
    at += sizeof n;
    return n;
  };
  for (size_t count = get(); count > 0; --count) {
    const size_t n = get();
    if (at + n > s.size()) abort();
    words.push_back(s.substr(at, n));
    at += n;
  }
  return words;
}

// A message on the zygote's socket: its bytes, and room for a descriptor.
struct message {
  struct iovec iov {};
  struct msghdr msg {};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  message(void *p, size_t n) : iov{p, n} {
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
};

// Sends bytes, with the descriptor fd when fd >= 0.
void send_message(int sock, const std::string &bytes, int fd) {
  message m(const_cast<char *>(bytes.data()), bytes.size());
  if (fd < 0) {
    m.msg.msg_control = nullptr;
    m.msg.msg_controllen = 0;
  } else {
    struct cmsghdr *c = CMSG_FIRSTHDR(&m.msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  while (sendmsg(sock, &m.msg, 0) < 0)
    if (errno != EINTR) abort();
}

// The next message: false when the other end is gone.
bool receive_message(int sock, std::string &bytes, int *fd) {
  static std::vector<char> buf(256 << 10);  // a request is a command line and a few words
  message m(buf.data(), buf.size());
  ssize_t n;
  while ((n = recvmsg(sock, &m.msg, MSG_CMSG_CLOEXEC)) < 0)
    if (errno != EINTR) abort();
  if (n == 0) return false;
  if (m.msg.msg_flags & MSG_TRUNC) abort();
  bytes.assign(buf.data(), static_cast<size_t>(n));
  if (fd) {
    *fd = -1;
    if (struct cmsghdr *c = CMSG_FIRSTHDR(&m.msg); c && c->cmsg_type == SCM_RIGHTS)
      std::memcpy(fd, CMSG_DATA(c), sizeof *fd);
  }
  return true;
}

// The zygote's life: a request at a time, each a child of its own; its pid
// goes back at once, its wait status when it ends.
[[noreturn]] void serve(int sock) {
  (void)prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the fuzzer
  for (;;) {
    std::string request;
    int out = -1;
    if (!receive_message(sock, request, &out)) _exit(0);
    const std::vector<std::string> words = unpack(request);
    // words: dir, err_path, seconds, then the body's own.
    pid_t pid = fork();
    if (pid < 0) abort();
    if (pid == 0) {
      in_child = true;
      std::memset(__start___sancov_cntrs, 0, counters);  // this run's coverage alone
      int err = open(words[1].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (err < 0 || dup2(out, 1) != 1 || dup2(err, 2) != 2 || chdir(words[0].c_str()) != 0) _exit(126);
      (void)close(out);
      (void)close(err);
      (void)close(sock);
      (void)signal(SIGALRM, SIG_DFL);  // a run that hangs ends by it
      (void)alarm(static_cast<unsigned>(std::stoul(words[2])));
      (void)__sanitizer_install_malloc_and_free_hooks(limit_hook, nullptr);
      zygote_body(std::vector<std::string>(words.begin() + 3, words.end()));
      leave(0);
    }
    (void)close(out);
    send_message(sock, std::to_string(pid), -1);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0)
      if (errno != EINTR) abort();
    send_message(sock, std::to_string(st), -1);
  }
}

// Reads a child's output from out, as run() does: true when it was cut.
bool take_output(int out, pid_t pid, size_t most_output, std::string &output) {
  char buf[65536];
  for (ssize_t n; (n = read(out, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) abort();
    output.append(buf, static_cast<size_t>(n));
    if (output.size() > most_output) {
      (void)kill(pid, SIGKILL);
      return true;
    }
  }
  return false;
}

// The child's coverage, added to the fuzzer's.
void add_coverage() {
  for (size_t i = 0; i < counters; ++i)
    if (shared[i] > __start___sancov_cntrs[i]) __start___sancov_cntrs[i] = shared[i];
}

}  // namespace

namespace fuzz_child {

void start_zygote(void (*body)(const std::vector<std::string> &words)) {
  if (!shared) setup();
  zygote_body = body;
  malloc_limit = limit_of_command_line();
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) abort();
  (void)std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) abort();
  if (pid == 0) {
    (void)close(sv[0]);
    serve(sv[1]);
  }
  (void)close(sv[1]);
  zygote = sv[0];
}

result run(const std::vector<std::string> &words, const std::string &dir, const std::string &err_path,
           unsigned seconds, size_t most_output) {
  if (zygote < 0) abort();  // start_zygote() first
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) abort();
  std::memset(shared, 0, counters);
  std::vector<std::string> all = {dir, err_path, std::to_string(seconds)};
  all.insert(all.end(), words.begin(), words.end());
  send_message(zygote, pack(all), out[1]);
  (void)close(out[1]);
  std::string reply;
  if (!receive_message(zygote, reply, nullptr)) abort();
  const pid_t pid = static_cast<pid_t>(std::stol(reply));
  result r;
  r.cut = take_output(out[0], pid, most_output, r.output);
  (void)close(out[0]);
  if (!receive_message(zygote, reply, nullptr)) abort();
  if (r.cut) return r;  // killed: neither its status nor its coverage tell anything
  const int st = std::stoi(reply);
  if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  else r.signal = WTERMSIG(st);
  add_coverage();
  return r;
}

void setup() {
  counters = static_cast<size_t>(__stop___sancov_cntrs - __start___sancov_cntrs);
  void *p = mmap(nullptr, counters ? counters : 1, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) abort();
  shared = static_cast<uint8_t *>(p);
}

result run(void (*body)(void *), void *arg, const std::string &dir, const std::string &err_path, unsigned seconds,
           size_t most_output) {
  int out[2];
  if (pipe(out) != 0) abort();
  std::memset(shared, 0, counters);
  (void)std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) abort();
  if (pid == 0) {
    in_child = true;
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err < 0 || dup2(out[1], 1) != 1 || dup2(err, 2) != 2 || chdir(dir.c_str()) != 0) _exit(126);
    (void)close(out[0]);
    (void)close(out[1]);
    (void)close(err);
    (void)signal(SIGALRM, SIG_DFL);  // a run that hangs ends by it
    (void)alarm(seconds);
    body(arg);
    leave(0);
  }
  (void)close(out[1]);
  result r;
  r.cut = take_output(out[0], pid, most_output, r.output);
  (void)close(out[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) abort();
  }
  if (r.cut) return r;  // killed: neither its status nor its coverage tell anything
  if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  else r.signal = WTERMSIG(st);
  add_coverage();
  return r;
}

std::set<int> man_statuses(const std::string &page) {
  std::ifstream in(page);
  std::set<int> statuses;
  bool in_section = false;
  static const std::regex status_line(R"(^\.B ([0-9]+)$)");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(".SH", 0) == 0) in_section = line == ".SH EXIT STATUS";
    std::smatch m;
    if (in_section && std::regex_match(line, m, status_line)) statuses.insert(std::stoi(m[1]));
  }
  if (statuses.empty()) {
    std::fprintf(stderr, "%s: no exit status listed\n", page.c_str());
    abort();
  }
  return statuses;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string bytes(in ? static_cast<size_t>(in.tellg()) : 0, '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

void write_file(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) abort();
}

std::map<std::string, std::string> take_files(const std::string &dir) {
  std::map<std::string, std::string> files;
  DIR *d = opendir(dir.c_str());
  if (!d) abort();
  while (struct dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    files[name] = read_file(dir + "/" + name);
    if (unlink((dir + "/" + name).c_str()) != 0) abort();
  }
  (void)closedir(d);
  return files;
}

}  // namespace fuzz_child

// Each run forks the target, which copies its page tables: AddressSanitizer's
// quarantine of freed memory, hundreds of megabytes by default, would cost
// more than the run itself.
extern "C" const char *__asan_default_options() { return "quarantine_size_mb=16:malloc_context_size=10"; }
