// Running a program of the suite in a child process of a fuzz target: the
// program ends by exit() wherever it likes, and its coverage still guides
// the fuzzer.
//
// A target that uses this links with -Wl,--wrap=exit: in the child, exit()
// flushes standard I/O, hands the child's coverage counters to the parent
// and leaves with _exit(), so that the fuzzer's own exit handlers (which
// take any exit for a finding) do not run there.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace fuzz_child {

// Once, before the first run.
void setup();

// How a child ended.
struct result {
  int status = -1;     // exit status; -1 when it ended by a signal
  int signal = 0;      // the signal that ended it; 0 when it exited
  std::string output;  // all it wrote on standard output
  bool cut = false;    // it wrote more than the most asked for, and was killed
};

// Runs body in a child process: standard output into result::output,
// standard error into the file err_path, the current directory dir, ended
// by SIGALRM after `seconds`, or killed once it has written more than
// most_output bytes (a listing as long as asked for is no hang).  body ends
// by exit() or by returning (status 0).  The child's coverage is added to
// the parent's when it ends.
result run(void (*body)(void *), void *arg, const std::string &dir, const std::string &err_path, unsigned seconds,
           size_t most_output = 16 << 20);

// The same runs made from a small process forked once (a zygote) instead
// of from the fuzzer: a fuzzer that has grown copies its page tables at
// every fork, which costs more than a short run.  start_zygote(), at the
// end of LLVMFuzzerInitialize (the children have the target's state as it
// is then), takes the body that a run calls with its words, which carry
// all the run needs; the fuzzer's -malloc_limit_mb holds in the children
// too, as one allocation above it ends them by SIGABRT.
void start_zygote(void (*body)(const std::vector<std::string> &words));
result run(const std::vector<std::string> &words, const std::string &dir, const std::string &err_path,
           unsigned seconds, size_t most_output = 16 << 20);

// The exit statuses that the man page `page` (its source, groff) lists
// under EXIT STATUS.  Aborts when it names none.
std::set<int> man_statuses(const std::string &page);

// A file's bytes ("" when it cannot be read), and a file written with
// bytes (abort when it cannot be).
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);

// The files of a directory and their bytes; the directory is left empty.
std::map<std::string, std::string> take_files(const std::string &dir);

}  // namespace fuzz_child
