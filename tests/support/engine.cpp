#include "support/engine.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "support/run.h"

namespace engine {

run_result run(const std::string &dir, const copy_opts &opts, const std::function<int()> &setup) {
  run_result r;
  const std::string report = dir + "/report";
  std::fflush(stdout);  // what the parent has buffered is not the child's to print
  pid_t pid = fork();
  if (pid < 0) return r;
  if (pid == 0) {
    if (!std::freopen(report.c_str(), "w", stdout)) _exit(97);
    if (int status = setup()) _exit(status);
    (void)t_copy(opts);  // comes back only after a failed tape request
    _exit(99);
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return r;
  }
  if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  const std::string text = e2e::read_file(report);
  const size_t nl = text.find('\n');
  r.started = nl != std::string::npos;
  r.report = r.started ? text.substr(nl + 1) : text;
  return r;
}

}  // namespace engine
