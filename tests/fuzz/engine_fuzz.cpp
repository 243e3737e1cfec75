// Fuzzing the copy engine: reelcopy or reeldump (FUZZ_PROGRAM) run on a
// random input tape with random options (-b, -B, -h, -s, -f, -n, -a, -A,
// -E) and output failures, twice, each time in a child process: once as
// built, with its output writes waiting and batched, and once with one
// write per block, as the engine was first written.  Both runs must end
// alike: the same standard output and error, the same exit status (one the
// man page lists), the same disc files and output image.
//
// Input: byte 0 the options given (bit 0 -s, 1 -a, 2 -A, 3 -b, 4 -B, 5 -h,
// 6 -f, 7 -n); byte 1 the values of -b (bits 0-2) and -B (bits 3-5) and the
// output failure (bits 6-7); byte 2 the values of -h (bits 0-1) and -f
// (bits 2-4) and reelcopy's output tape (bits 5-7); byte 3 the value of -n
// (bits 0-5) and -E (bit 7);
// bytes 4-5 where the output fails; every further byte one object of the
// input tape, at most 48 of them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/core_seam.h"
#include "fuzz_child.h"
#include "support/tapebuild.h"
#include "tape/tape_seam.h"

int program_main(int argc, char **argv);

namespace {

using fuzz_child::read_file;
using fuzz_child::take_files;
using fuzz_child::write_file;

const bool reelcopy = std::strcmp(FUZZ_PROGRAM, "reelcopy") == 0;

// clang-format off
constexpr const char *in_sizes[] = {"80", "800", "1", "7", "4096", "32768", "0", "100"};
constexpr const char *out_sizes[] = {"80", "1", "800", "4096", "3", "32768", "0", "16384"};
// reelcopy's output tape: none (a scan), or an image holding this.
constexpr const char *outputs[] = {nullptr, "", "", "100 FM 200 FM FM", "FM FM", "300 FM 20", "50 FM FM 60 FM FM",
                                   "40 MISMATCH:8"};
constexpr const char *odd_objects[] = {"GAP", "HALF", "EOM", "MISMATCH:10", "TRUNC:10", "PRIV", "PREC:5",
                                       "BADWORD"};
constexpr int run_series[] = {80, 800, 4096, 32769};
// clang-format on
constexpr size_t most_objects = 48;
// More than one batch of the engine holds, but not so much that one write
// per block (of a byte or three, reblocked) makes a run slow.
constexpr size_t most_tape_bytes = 3 << 19, most_tape_bytes_tiny = 64 << 10;

// One object of the input tape: mostly blocks, marks, bad blocks, long runs
// of blocks that fill the engine's batches, blocks larger than a read, and
// now and then a gap, a private object, the end of the medium or damage.
std::string object_of(uint8_t b, size_t &bytes, size_t most) {
  switch (b % 8) {
    case 3: return "FM";
    case 4: return b & 0x80 ? "BAD:" + std::to_string(1 + (b >> 3)) : "BAD";
    case 5: {
      const int n = run_series[(b >> 3) & 3];
      size_t k = 1 + (b >> 5) * 300;
      if (bytes + k * static_cast<size_t>(n) > most) k = 1;
      bytes += k * static_cast<size_t>(n);
      return std::to_string(n) + "x" + std::to_string(k);
    }
    case 6: return b & 0x80 ? "70000" : "40000";
    case 7: return odd_objects[(b >> 3) % std::size(odd_objects)];
    default: return std::to_string(1 + (b >> 3) * 24);
  }
}

// How the output fails: not at all, past a file size limit (RLIMIT_FSIZE,
// every file the run writes), or, on an output image, with an I/O error
// after a write that comes back short at a byte of the image.
enum failure_t { no_failure, size_limit, io_error, small_limit };

struct run_job {
  std::vector<std::string> args;
  failure_t failure = no_failure;
  off_t fail_at = 0;
  bool one_write_per_block = false;
  // The words of a run in a child: the failure, where, how the output is
  // written, then the command line.
  std::vector<std::string> words() const {
    std::vector<std::string> w = {std::to_string(failure), std::to_string(fail_at), one_write_per_block ? "1" : "0"};
    w.insert(w.end(), args.begin(), args.end());
    return w;
  }
};

off_t eio_at;  // the byte of the output image where writing fails

ssize_t failing_pwritev(int fd, const struct iovec *iov, int cnt, off_t at) {
  size_t total = 0;
  for (int i = 0; i < cnt; ++i) total += iov[i].iov_len;
  if (at + static_cast<off_t>(total) <= eio_at) return ::pwritev(fd, iov, cnt, at);
  if (at >= eio_at) {
    errno = EIO;
    return -1;
  }
  // Up to the failing byte, as a real write comes back short there.
  size_t want = static_cast<size_t>(eio_at - at);
  std::vector<struct iovec> part;
  for (int i = 0; i < cnt && want > 0; ++i) {
    part.push_back(iov[i]);
    if (part.back().iov_len > want) part.back().iov_len = want;
    want -= part.back().iov_len;
  }
  return ::pwritev(fd, part.data(), static_cast<int>(part.size()), at);
}

void run_program(const std::vector<std::string> &words) {
  const auto failure = static_cast<failure_t>(std::stoi(words[0]));
  const off_t fail_at = std::stoll(words[1]);
  t_one_write_per_block = words[2] == "1";
  if (failure == size_limit || failure == small_limit) {
    struct rlimit lim {};
    lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(fail_at);
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(125);
  } else if (failure == io_error) {
    eio_at = fail_at;
    tape_image_pwritev(failing_pwritev);
  }
  std::vector<char *> argv;
  for (size_t i = 3; i < words.size(); ++i) argv.push_back(const_cast<char *>(words[i].c_str()));
  argv.push_back(nullptr);
  std::exit(program_main(static_cast<int>(words.size() - 3), argv.data()));
}

std::string scratch;  // the target's directory: a/ and b/ for the two runs

// The start line tells the time of the run, which is all that may differ.
std::string timeless(const std::string &out) {
  static const std::regex started(" started [^\n]*\n");
  return std::regex_replace(out, started, " started\n");
}

const std::set<int> &statuses() {
  static const std::set<int> s =
      fuzz_child::man_statuses(std::string(REELTOOLS_SOURCE_DIR "/man/") + FUZZ_PROGRAM + ".1");
  return s;
}

[[noreturn]] void differ(const run_job &job, const char *what, const fuzz_child::result &a,
                         const fuzz_child::result &b) {
  std::fprintf(stderr, "%s:", FUZZ_PROGRAM);
  for (size_t i = 1; i < job.args.size(); ++i) std::fprintf(stderr, " %s", job.args[i].c_str());
  std::fprintf(stderr, " (output failure %d at %lld): %s\n", job.failure, static_cast<long long>(job.fail_at), what);
  std::fprintf(stderr, "-- batched: status %d, signal %d\n%s-- stderr:\n%s", a.status, a.signal, a.output.c_str(),
               read_file(scratch + "/err-a").c_str());
  std::fprintf(stderr, "-- one write per block: status %d, signal %d\n%s-- stderr:\n%s", b.status, b.signal,
               b.output.c_str(), read_file(scratch + "/err-b").c_str());
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const char *dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : getenv("TMPDIR");
  scratch = std::string(dir && *dir ? dir : "/tmp") + "/engine_fuzz-" + FUZZ_PROGRAM + "-" + std::to_string(getpid());
  for (const std::string &d : {scratch, scratch + "/a", scratch + "/b"})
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
  if (size < 6) return 0;
  const uint8_t opt = data[0], v1 = data[1], v2 = data[2], n = data[3];
  run_job job;
  job.args.push_back(FUZZ_PROGRAM);
  auto value = [&](const char *letter, const std::string &v) {
    job.args.push_back(letter);
    job.args.push_back(v);
  };
  if (opt & 1) job.args.push_back("-s");
  if (reelcopy && (opt & 2)) job.args.push_back("-a");
  if (reelcopy && (opt & 4)) job.args.push_back("-A");
  if (opt & 8) value("-b", in_sizes[v1 & 7]);
  if (opt & 16) value("-B", out_sizes[(v1 >> 3) & 7]);
  if (opt & 32) value("-h", std::to_string(v2 & 3));
  if (opt & 64) value("-f", std::to_string((v2 >> 2) & 7));
  if (opt & 128) value("-n", std::to_string(n & 63));
  if (n & 128) job.args.push_back("-E");
  job.failure = static_cast<failure_t>(v1 >> 6);
  job.fail_at = static_cast<off_t>(data[4] | data[5] << 8) * 8;
  if (job.failure == small_limit) job.fail_at /= 64;

  const bool tiny_blocks = (opt & 16) && std::atoi(out_sizes[(v1 >> 3) & 7]) < 80 && out_sizes[(v1 >> 3) & 7][0] != '0';
  std::string desc;
  size_t objects = 0, bytes = 0;
  for (size_t i = 6; i < size && objects < most_objects; ++i, ++objects)
    desc += (desc.empty() ? "" : " ") + object_of(data[i], bytes, tiny_blocks ? most_tape_bytes_tiny : most_tape_bytes);
  const std::string tape = tb::build(desc);
  const char *output = reelcopy ? outputs[v2 >> 5] : nullptr;
  const std::string out_tape = output ? tb::build(output) : "";
  job.args.push_back("in.tap");
  if (output) job.args.push_back("out.tap");

  fuzz_child::result r[2];
  std::map<std::string, std::string> files[2];
  for (int i = 0; i < 2; ++i) {
    const std::string dir = scratch + (i == 0 ? "/a" : "/b");
    write_file(dir + "/in.tap", tape);
    if (output) write_file(dir + "/out.tap", out_tape);
    job.one_write_per_block = i == 1;
    r[i] = fuzz_child::run(job.words(), dir, scratch + (i == 0 ? "/err-a" : "/err-b"), 20);
    files[i] = take_files(dir);
  }
  if (r[0].signal != 0 || r[1].signal != 0) differ(job, "a run ended by a signal", r[0], r[1]);
  if (r[0].status != r[1].status) differ(job, "the exit statuses differ", r[0], r[1]);
  if (statuses().count(r[0].status) == 0) differ(job, "an exit status the man page does not list", r[0], r[1]);
  if (timeless(r[0].output) != timeless(r[1].output)) differ(job, "the standard outputs differ", r[0], r[1]);
  if (read_file(scratch + "/err-a") != read_file(scratch + "/err-b"))
    differ(job, "the standard errors differ", r[0], r[1]);
  if (files[0] != files[1]) {
    for (const auto &[name, bytes0] : files[0]) {
      auto it = files[1].find(name);
      std::fprintf(stderr, "%s: %zu bytes batched, %s one write per block\n", name.c_str(), bytes0.size(),
                   it == files[1].end() ? "missing" : (std::to_string(it->second.size()) + " bytes").c_str());
    }
    differ(job, "the files left differ", r[0], r[1]);
  }
  return 0;
}
