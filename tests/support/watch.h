// Running a built program as a user watches it: standard error on a
// pseudo-terminal, both outputs in one pipe, a pause of the reading while
// something is done to the program or its directory.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace e2e {

struct watch_opts {
  std::string dir;          // run here (a fresh scratch directory when empty)
  bool err_on_pty = false;  // standard error is a pseudo-terminal (80 columns)
  bool merged = false;      // standard error goes into standard output's pipe
  int pipe_size = 0;        // the capacity of standard output's pipe, 0: the system's
  bool as_nobody = false;   // run as the user nobody when the tests run as root
  // When pause_after bytes of standard output have come (0: never), the
  // pipe is left unread for pause, so that the program waits once it has
  // filled it; in the middle of the pause, during() runs and signal (0:
  // none) is sent to the program.
  size_t pause_after = 0;
  std::chrono::milliseconds pause{600};
  std::function<void()> during;
  int signal = 0;
  std::chrono::milliseconds deadline = std::chrono::seconds(60);
};

struct watch_result {
  std::string out;  // standard output (and error, when merged)
  std::string err;  // standard error: what the terminal or the pipe received
  int status = -1;  // exit status, or 128 + signal number
  double seconds = 0;
};

watch_result watch(const std::string &prog, const std::vector<std::string> &args, const watch_opts &o = {});

}  // namespace e2e
