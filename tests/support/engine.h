// The copy engine t_copy run in a child process, for the tests of the core:
// a run ends the process it runs in, so each run has one of its own.
#pragma once

#include <functional>
#include <string>

#include "core/tcore.h"

namespace engine {

struct run_result {
  int status = -1;       // the child's exit status, -1 when it did not exit
  bool started = false;  // the report holds a first line, the start line
  std::string report;    // what was printed after the start line
};

// Runs t_copy(opts) in a child process whose standard output goes to
// dir/report.  setup, in the child, readies the run state (i_file, o_file,
// OUTPUT, ...) and returns 0, or the status for the child to exit with at
// once.  A child that t_copy returns to (after a failed tape request) exits
// with 99.
run_result run(const std::string &dir, const copy_opts &opts, const std::function<int()> &setup);

}  // namespace engine
