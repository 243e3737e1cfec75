#include "fuzz_child.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>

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

namespace fuzz_child {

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
  char buf[65536];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) abort();
    r.output.append(buf, static_cast<size_t>(n));
    if (r.output.size() > most_output) {
      r.cut = true;
      (void)kill(pid, SIGKILL);
      break;
    }
  }
  (void)close(out[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) abort();
  }
  if (r.cut) return r;  // killed: neither its status nor its coverage tell anything
  if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  else r.signal = WTERMSIG(st);
  for (size_t i = 0; i < counters; ++i)
    if (shared[i] > __start___sancov_cntrs[i]) __start___sancov_cntrs[i] = shared[i];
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
