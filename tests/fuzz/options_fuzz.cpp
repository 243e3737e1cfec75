// Fuzzing the command lines of a program (FUZZ_PROGRAM: reeldump, reelcopy,
// reelmap or bandclimb): any arguments, on a few tapes and paths of every
// kind, with any answers on standard input, must end the program without a
// crash or a hang and with an exit status that its man page lists.  Each
// run is a child process (fuzz_child.h).
//
// Input: the arguments, separated by NUL bytes and ended by two; an
// argument of one byte below 64 is a word of the vocabulary below, any
// other is taken as it stands.  What follows the two NULs is standard input.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "fuzz_child.h"
#include "support/tapebuild.h"

int program_main(int argc, char **argv);

namespace {

using fuzz_child::write_file;

// clang-format off
const char *const words[] = {
    "-a", "-A", "-s", "-H", "-b", "-B", "-f", "-h", "-n", "-c", "-E", "-x", "--json", "--help", "--version", "--",
    "-", "-bs", "-sA", "-aAs", "-Hb", "--jso", "-b8", "in.tap", "out.tap", "missing.tap", "dir", "/dev/null",
    "damaged.tap", "empty.tap", "file_0", "0", "1", "-1", "80", "32768", "1048576", "1048577", "99999999999", "8k",
    "two", "0x10", " 512 ", "", "y", "n", "12.5", "1e9", "nan", "-0",
};
// clang-format on

std::string scratch;  // the directory the program runs in

// The files of a run go; the directory holds the same paths for every run.
void fresh_scratch() {
  DIR *d = opendir(scratch.c_str());
  if (!d) abort();
  while (struct dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || name == "dir") continue;
    if (unlink((scratch + "/" + name).c_str()) != 0) abort();
  }
  (void)closedir(d);
  write_file(scratch + "/in.tap", tb::build("100 FM 200 BAD 300 FM FM"));
  write_file(scratch + "/out.tap", tb::build("50 FM FM"));
  write_file(scratch + "/empty.tap", "");
  write_file(scratch + "/damaged.tap", tb::build("80 FM 90 MISMATCH:12"));
}

struct run_job {
  std::vector<std::string> args;
  std::string input;  // standard input
};

// A run in a child: its words are the standard input, then the command line.
void run_program(const std::vector<std::string> &words) {
  const std::string in = scratch + "/.stdin";
  write_file(in, words[0]);
  int fd = open(in.c_str(), O_RDONLY);
  if (fd < 0 || dup2(fd, 0) != 0) _exit(125);
  (void)close(fd);
  std::vector<char *> argv;
  for (size_t i = 1; i < words.size(); ++i) argv.push_back(const_cast<char *>(words[i].c_str()));
  argv.push_back(nullptr);
  std::exit(program_main(static_cast<int>(words.size() - 1), argv.data()));
}

const std::set<int> &statuses() {
  static const std::set<int> s =
      fuzz_child::man_statuses(std::string(REELTOOLS_SOURCE_DIR "/man/") + FUZZ_PROGRAM + ".1");
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const char *dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : getenv("TMPDIR");
  scratch = std::string(dir && *dir ? dir : "/tmp") + "/options_fuzz-" + FUZZ_PROGRAM + "-" + std::to_string(getpid());
  for (const std::string &d : {scratch, scratch + "/dir"})
    if (mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) abort();
  (void)statuses();
  // libFuzzer ends a timed run by exit(); the children leave by _exit().
  (void)std::atexit([] {
    std::error_code e;
    (void)std::filesystem::remove_all(scratch, e);  // what is left in it was judged already
  });
  fuzz_child::start_zygote(run_program);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run_job job;
  job.args.push_back(FUZZ_PROGRAM);
  size_t i = 0;
  while (i < size && job.args.size() < 16) {
    size_t end = i;
    while (end < size && data[end] != 0) ++end;
    if (end == i) {  // two NULs: the arguments end
      ++i;
      break;
    }
    std::string a(reinterpret_cast<const char *>(data + i), end - i);
    if (a.size() == 1 && static_cast<unsigned char>(a[0]) < 64)
      a = words[static_cast<unsigned char>(a[0]) % std::size(words)];
    job.args.push_back(a);
    i = end + 1;
  }
  if (i < size) job.input.assign(reinterpret_cast<const char *>(data + i), size - i);
  fresh_scratch();
  // A listing longer than a megabyte, as bandclimb gives for a spin limit
  // in the millions, is as long as it was asked to be.
  std::vector<std::string> words = {job.input};
  words.insert(words.end(), job.args.begin(), job.args.end());
  const fuzz_child::result r = fuzz_child::run(words, scratch, scratch + "/.stderr", 10, 1 << 20);
  if (r.cut || (r.signal == 0 && statuses().count(r.status) != 0)) return 0;
  std::fprintf(stderr, "%s:", FUZZ_PROGRAM);
  for (size_t k = 1; k < job.args.size(); ++k) std::fprintf(stderr, " \"%s\"", job.args[k].c_str());
  if (r.signal != 0) std::fprintf(stderr, ": ended by signal %d\n", r.signal);
  else std::fprintf(stderr, ": exit status %d, which the man page does not list\n", r.status);
  abort();
}
