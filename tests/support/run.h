// Running a built program as a process, for the end-to-end tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

struct run_result {
  std::string out;                           // everything written to standard output
  std::string err;                           // everything written to standard error
  int status = -1;                           // exit status, or 128 + signal number
  std::string dir;                           // the directory the program ran in
  std::map<std::string, std::string> files;  // regular files left in dir, name -> bytes
  bool timed_out = false;                    // killed at the deadline (status 128 + SIGKILL, a note on err)
};

struct run_opts {
  std::string input;        // standard input (closed after it)
  std::string dir;          // run here instead of in a fresh scratch directory
  off_t fsize_limit = -1;   // RLIMIT_FSIZE of the child, -1: none
  std::vector<int> closed;  // of descriptors 0 to 2, those the program starts with closed
  // How long the program may run: then it is killed, so that a program that
  // hangs (waiting for input that never comes) fails its test instead of
  // hanging it.
  std::chrono::milliseconds deadline = std::chrono::seconds(60);
};

// The path of one of the programs the build made: bandclimb, reelcopy,
// reeldump, and reelmap, reelbag, reelcat, reelcmp, reelrescue (when they are built).
std::string bin(const std::string &name);

// A fresh empty directory under $TMPDIR (else /tmp), removed with its
// contents when the test program ends.
std::string scratch_dir();

// The scratch directories made from now on in memory, on the tmpfs at
// /dev/shm where there is one: for a test of many runs of a program that
// puts each of its steps on the disc, where every fsync would wait for it.
void scratch_in_memory();

// A fresh scratch directory holding the tape images of the given
// descriptions (tests/support/tapebuild.h), by name: SIMH images, and AWS
// or HET for names ending .aws or .het (tb::write_as).
std::string tapes_dir(const std::vector<std::pair<std::string, std::string>> &images);

// Removes a scratch directory with its contents now, not only when the test
// program ends.  A directory left over harms nothing: a failure is ignored.
void remove_dir(const std::string &dir);

// Runs prog with args in o.dir (or a fresh scratch directory).  Several
// threads may run programs at once.
run_result run(const std::string &prog, const std::vector<std::string> &args, const run_opts &o = {});

// The arguments of strace that run prog with args under the given filters
// ("-e", "trace=fsync", ...), the trace written to log.  The leak checker of
// a sanitizer build cannot work under ptrace and is turned off.
std::vector<std::string> traced(const std::string &log, const std::vector<std::string> &filters,
                                const std::string &prog, const std::vector<std::string> &args);

// The regular files of a directory, name -> bytes.
std::map<std::string, std::string> files_in(const std::string &dir);

// strace's full path, or "" when it is not installed or may not trace here
// (a container without ptrace).
std::string strace_path();

// The directory of the images decoded from real tapes, beside the checkout
// (or where REELTOOLS_REAL_TAPES says); "" when they are not at hand.
std::string real_tapes();

// The path of one of those images, "" when it is not at hand: such images
// are never part of the project.
std::string real_tape(const std::string &name);

// Writes the image of a tape description (tapebuild.h) through the tape
// layer in a format ("aws", "het:bzip2:9:4096"), records and marks as they
// stand: empty files and runs of marks included.  Throws
// std::runtime_error when the layer refuses.
void write_image(const std::string &path, const std::string &desc, const char *format);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);

}  // namespace e2e
