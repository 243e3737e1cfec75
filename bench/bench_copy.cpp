// bench_copy [-p DIR] [-o ROW]... [RUNS]: the tape tools against the plain system tools
// that move the same bytes with the same durability (or against each other).
//
// The images: 1 GiB of 32 KiB blocks in 4 tape files; 256 MiB of 80-byte
// blocks (card images) in 4 tape files; 256 MiB of 32 KiB blocks, as SIMH,
// AWS, HET and gzip, and of bytes that compress about 2:1 as zstd; 999 tape
// files of one 32 KiB block
// each (with the empty file after the last mark, 1000 disc files: all the
// names reeldump has); 1 MiB, and a sparse 5 GiB of 1 MiB blocks, for the
// peak memory.
//
// Each pair of the table below runs RUNS times (default 5), interleaved and
// in alternating order, in a scratch directory on the same filesystem as the
// images ($TMPDIR, else /tmp); the outputs are deleted between runs, outside
// the timing. One untimed round first brings the image into the page cache.
// Prints the median wall time of each side, their ratio and the target;
// then the cost of one card image, the many small files, and the peak
// memory of every program on every image.
//
// -p DIR takes reeldump and reelcopy from DIR instead of this build, so that
// another build (an older commit) is measured by the same benchmark.
// -o ROW runs only the rows of the table whose names hold ROW (any of
// them, when given more than once), and none of the tables after it.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/run.h"

namespace {

namespace fs = std::filesystem;

// A tape image of the benchmark: files of blocks of one size.
struct image {
  const char *name;  // the file in the scratch directory
  int files;
  int64_t blocks;  // per tape file
  int blk_size;
  bool sparse;  // the blocks' bytes are holes: a large image that costs no disc
  bool noisy = false;  // the blocks' bytes are half random: they compress about 2:1
  int64_t data() const { return files * blocks * blk_size; }
  int64_t records() const { return files * blocks; }
};

constexpr image big{"image.tap", 4, 8192, 32768, false};
constexpr image cards{"cards.tap", 4, 762600, 80, false};  // 256 MiB of image
constexpr image many{"many.tap", 999, 1, 32768, false};
constexpr image tiny{"tiny.tap", 4, 8, 32768, false};       // 1 MiB
constexpr image huge{"huge.tap", 4, 1280, 1048576, true};   // 5 GiB
constexpr image mega{"mib.tap", 4, 256, 1048576, false};    // 1 GiB of 1 MiB blocks
constexpr image small{"small.tap", 4, 131072, 2048, false};  // 1 GiB of 2 KiB blocks
// 256 MiB of 32 KiB blocks, and the same tape as AWS, as HET (zlib, level
// 4) and as a gzipped SIMH image, made from it by the commands of `derived`.
constexpr image mid{"mid.tap", 4, 2048, 32768, false};
constexpr image mid_aws{"mid.aws", 4, 2048, 32768, false};
constexpr image mid_het{"mid.het", 4, 2048, 32768, false};
constexpr image mid_gz{"mid.tap.gz", 4, 2048, 32768, false};
// 256 MiB of 32 KiB blocks of half-random bytes, and the same as zstd.
constexpr image noisy{"noisy.tap", 4, 2048, 32768, false, true};
constexpr image noisy_zst{"noisy.tap.zst", 4, 2048, 32768, false, true};
constexpr const char *derived[] = {
    ": >mid.aws && {prog}/reelcopy mid.tap mid.aws >/dev/null",
    "hetupd -z -4 mid.aws mid.het >/dev/null 2>&1",
    "gzip -c mid.tap >mid.tap.gz",
    "zstd -q -c noisy.tap >noisy.tap.zst",
};

// A tool and its peer, as sh command lines run in the scratch directory:
// {prog} stands for the programs' directory, {image} for the image.
// A further tool is one more row.
struct pair {
  const char *name;
  const char *command;
  const char *peer;
  double target;  // the command's time over the peer's, at most
  const image *img = &big;
  bool packed = false;  // the output is compressed: smaller than the data
};

constexpr std::array pairs = {
    // reeldump puts every disc file on the disc when it is finished (fsync);
    // cat leaves its copy in the page cache.  The same durability:
    pair{"reeldump", "{prog}/reeldump {image} >/dev/null", "cat {image} >file_0 && sync file_0", 1.1},
    // An output image must exist; an empty one is a blank tape.  An image
    // written by reelcopy is on the disc at every mark and when it ends.
    pair{"reelcopy copy", ": >copy.tap && {prog}/reelcopy {image} copy.tap >/dev/null", "cp {image} copy && sync copy",
         1.1},
    // One operand: the image is only read, every file reported.  A scan
    // reports sizes, so on an image it reads the length words, not the data.
    pair{"reelcopy scan", "{prog}/reelcopy {image} >/dev/null", "cat {image} >/dev/null", 0.5},
    pair{"2k scan", "{prog}/reelcopy {image} >/dev/null", "cat {image} >/dev/null", 1.0, &small},
    pair{"1M scan", "{prog}/reelcopy -b 1048576 {image} >/dev/null", "cat {image} >/dev/null", 1.0, &mega},
    // Reblocking: the same bytes in the same write sizes, put on the disc.
    pair{"reeldump -B 512", "{prog}/reeldump -B 512 {image} >/dev/null",
         "dd if={image} of=file_0 ibs=32k obs=512 conv=fsync status=none", 1.0},
    pair{"reeldump -s", "{prog}/reeldump -s {image} >/dev/null",
         "dd if={image} of=file_0 bs=32k conv=swab,fsync status=none", 1.0},
    // Card images: a block per 80 bytes.
    pair{"cards reeldump", "{prog}/reeldump {image} >/dev/null", "cat {image} >file_0 && sync file_0", 1.1, &cards},
    pair{"cards copy", ": >copy.tap && {prog}/reelcopy {image} copy.tap >/dev/null", "cp {image} copy && sync copy",
         1.1, &cards},
    pair{"cards scan", "{prog}/reelcopy {image} >/dev/null", "cat {image} >/dev/null", 2.0, &cards},
    // A listing of card images, and their digests file by file, against
    // reading the image, and one digest of it.
    pair{"cards reelmap", "{prog}/reelmap {image} >/dev/null", "cat {image} >/dev/null", 1.2, &cards},
    pair{"cards reelmap -c", "{prog}/reelmap -c {image} >/dev/null", "openssl dgst -sha256 {image} >/dev/null", 0.6,
         &cards},
    // A listing reads every block as a scan does, and must not cost more.
    pair{"reelmap", "{prog}/reelmap {image} >/dev/null", "{prog}/reelcopy {image} >/dev/null", 1.0},
    // The digests of every file against one digest of the whole image.
    pair{"reelmap -c", "{prog}/reelmap -c {image} >/dev/null", "openssl dgst -sha256 {image} >/dev/null", 0.5},
    // Records longer than half the read-ahead window.
    pair{"1M reeldump", "{prog}/reeldump -b 1048576 {image} >/dev/null", "cat {image} >file_0 && sync file_0", 1.1,
         &mega},
    pair{"1M reelmap", "{prog}/reelmap {image} >/dev/null", "cat {image} >/dev/null", 1.0, &mega},
    pair{"1M reelmap -c", "{prog}/reelmap -c {image} >/dev/null", "openssl dgst -sha256 {image} >/dev/null", 0.5,
         &mega},
    // A bag: the image, both digests of it and of every file, the map, in
    // one pass, against a copy and one digest of it; and the same with the
    // hashing in the reading thread, to show what the threads give.
    pair{"reelbag", "{prog}/reelbag {image} bag >/dev/null",
         ": >copy.tap && {prog}/reelcopy {image} copy.tap >/dev/null && sha512sum copy.tap >/dev/null", 1.3},
    pair{"reelbag --one-thread", "{prog}/reelbag --one-thread {image} bag >/dev/null",
         "{prog}/reelbag {image} bag >/dev/null", 2.0},
    // HET against Hercules' hetupd on the same tape: compressing an AWS
    // image into HET (zlib, the same level), and decompressing HET into AWS.
    // hetupd does not sync its output; its side does it after.
    pair{"het write", ": >w.het && {prog}/reelcopy --format het:zlib:4 {image} w.het >/dev/null",
         "hetupd -z -4 {image} w.het >/dev/null 2>&1 && sync w.het", 1.0, &mid_aws, true},
    pair{"het read", ": >r.aws && {prog}/reelcopy {image} r.aws >/dev/null",
         "hetupd -d {image} r.aws >/dev/null 2>&1 && sync r.aws", 1.0, &mid_het},
    // A gzipped SIMH image read through: a scan against zcat.
    pair{"tap.gz scan", "{prog}/reelcopy {image} >/dev/null", "zcat {image} >/dev/null", 1.0, &mid_gz},
    // A copy checked by reading it back, against the copy and cmp of it.
    pair{"reelcopy -V", ": >copy.tap && {prog}/reelcopy -V {image} copy.tap >/dev/null 2>&1",
         ": >copy.tap && {prog}/reelcopy {image} copy.tap >/dev/null && cmp {image} copy.tap", 1.1, &mid},
    // The digests of the files of a zstd image against decompressing it
    // into one digest.
    pair{"zstd reelmap -c", "{prog}/reelmap -c {image} >/dev/null", "zstdcat {image} | openssl dgst -sha256 >/dev/null",
         1.0, &noisy_zst},
};

// Figures with a target of their own, not a ratio.
constexpr double many_target_s = 1.0;    // the many small files, copied and dumped
constexpr double peak_target_mib = 8.0;  // any program, any image

std::string expand(std::string s, const std::string &prog, const std::string &image) {
  for (const auto &[key, value] : {std::pair<std::string, std::string>{"{prog}", prog}, {"{image}", image}}) {
    for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
  }
  return s;
}

// Writes an image: img.files tape files of img.blocks blocks, each file
// ended by a mark, and a second mark after the last.  Every block differs in
// its first bytes; a sparse image holds only the framing.
int make_image(const std::string &path, const image &img) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return -1;
  const size_t len = static_cast<size_t>(img.blk_size);
  std::vector<unsigned char> rec(8 + len);
  for (size_t i = 0; i < len; ++i) rec[4 + i] = static_cast<unsigned char>((i * 7 + 11) % 251);
  uint64_t noise = 0x9e3779b97f4a7c15u;  // xorshift64: the same bytes in every run
  for (size_t k : {size_t{0}, 4 + len}) {
    for (int b = 0; b < 4; ++b) rec[k + b] = static_cast<unsigned char>(len >> (8 * b));
  }
  const unsigned char mark[4] = {0, 0, 0, 0};
  // Whole records are gathered into large writes; a sparse image leaves the
  // bytes of each record out and writes its two words alone.
  std::vector<unsigned char> out;
  off_t at = 0;
  bool ok = true;
  auto put = [&](const unsigned char *p, size_t n) {
    out.insert(out.end(), p, p + n);
    if (out.size() >= (1u << 20)) {
      ok = ok && pwrite(fd, out.data(), out.size(), at) == static_cast<ssize_t>(out.size());
      at += static_cast<off_t>(out.size());
      out.clear();
    }
  };
  int64_t n = 0;
  for (int f = 0; f < img.files && ok; ++f) {
    for (int64_t r = 0; r < img.blocks && ok; ++r, ++n) {
      if (img.sparse) {
        put(rec.data(), 4);
        ok = ok && pwrite(fd, out.data(), out.size(), at) == static_cast<ssize_t>(out.size());
        at += static_cast<off_t>(out.size() + len);
        out.clear();
        put(rec.data() + 4 + len, 4);
        continue;
      }
      if (img.noisy) {
        // Four random bits in each byte: about 2:1 for any compressor.
        for (size_t i = 0; i < len; ++i) {
          noise ^= noise << 13;
          noise ^= noise >> 7;
          noise ^= noise << 17;
          rec[4 + i] = static_cast<unsigned char>(0x40 | (noise & 0x0f));
        }
      }
      std::memcpy(rec.data() + 4, &n, std::min(sizeof n, len));
      put(rec.data(), rec.size());
    }
    put(mark, 4);
  }
  put(mark, 4);
  ok = ok && pwrite(fd, out.data(), out.size(), at) == static_cast<ssize_t>(out.size());
  if (close(fd) != 0) ok = false;
  return ok ? 0 : -1;
}

struct timing {
  double wall = -1;   // seconds, -1 when the command failed
  long peak_kib = 0;  // the largest resident set of the command's processes
};

// Runs one command line in dir.
timing timed(const std::string &command, const std::string &dir) {
  timing t;
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid < 0) return t;
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  int st = 0;
  struct rusage ru {};
  // The usage of a child includes that of the children it waited for, so
  // the peak is the tool's, not the shell's.
  if (wait4(pid, &st, 0, &ru) != pid) return t;
  auto t1 = std::chrono::steady_clock::now();
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return t;
  t.wall = std::chrono::duration<double>(t1 - t0).count();
  t.peak_kib = ru.ru_maxrss;
  return t;
}

// Makes dir a new empty directory and lets the discarded writes settle, so
// that a run does not pay for the one before it (in a directory that has
// just lost a thousand files, creating files is slower).
void clean(const std::string &dir) {
  fs::remove_all(dir);
  fs::create_directory(dir);
  sync();
}

// The bytes left in dir.
uintmax_t bytes_in(const std::string &dir) {
  uintmax_t n = 0;
  for (const auto &e : fs::directory_iterator(dir))
    if (e.is_regular_file()) n += e.file_size();
  return n;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// What one run under strace -c showed: its wall time, and of the summary
// line ending in the call asked for ("total" for all calls) the seconds and
// the calls; -1 where the run or strace failed.
struct trace {
  double wall = -1, seconds = -1, calls = -1;
};

// Runs command in dir under strace -c with the given filter.
trace traced(const std::string &strace, const std::string &filter, const std::string &call, const std::string &command,
             const std::string &dir) {
  trace t;
  const std::string log = dir + "/../strace.log";
  t.wall = timed(strace + " -f -qq -c " + filter + " -o " + log + " sh -c '" + command + "'", dir).wall;
  if (t.wall < 0) return t;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    // "% time  seconds  usecs/call  calls  [errors]  syscall"
    if (w.size() >= 5 && w.back() == call) {
      t.seconds = std::atof(w[1].c_str());
      t.calls = std::atof(w[3].c_str());
    }
  }
  return t;
}

// The median of runs of one command, each after a clean directory; the
// first, untimed, warms the cache.
timing median_of(const std::string &command, const std::string &dir, int runs) {
  std::vector<double> walls;
  timing m;
  for (int round = 0; round <= runs; ++round) {
    timing t = timed(command, dir);
    clean(dir);
    if (t.wall < 0) return {};
    if (round > 0) walls.push_back(t.wall);
    m.peak_kib = std::max(m.peak_kib, t.peak_kib);
  }
  m.wall = median(walls);
  return m;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// Which of the three runs of the tape programs a command line is.
enum tool_run { dump_run, copy_run, scan_run };
constexpr const char *run_names[3] = {"reeldump", "reelcopy copy", "reelcopy scan"};

tool_run run_of(const std::string &command) {
  if (command.find("/reeldump") != std::string::npos) return dump_run;
  return command.find(" copy.tap") != std::string::npos ? copy_run : scan_run;
}

// The three runs on an image read with -b b (none when b is 0).
std::array<std::string, 3> runs_on(const std::string &prog, const std::string &image, int b) {
  const std::string opt = b ? "-b " + std::to_string(b) + " " : "";
  return {expand("{prog}/reeldump " + opt + "{image} >/dev/null", prog, image),
          expand(": >copy.tap && {prog}/reelcopy " + opt + "{image} copy.tap >/dev/null", prog, image),
          expand("{prog}/reelcopy " + opt + "{image} >/dev/null", prog, image)};
}

}  // namespace

int main(int argc, char **argv) {
  std::string prog = fs::path(e2e::bin("reeldump")).parent_path().string();
  int argi = 1;
  if (argi + 1 < argc && std::strcmp(argv[argi], "-p") == 0) {
    prog = fs::absolute(argv[argi + 1]).string();
    argi += 2;
  }
  std::vector<std::string> only;  // the rows asked for by -o; empty: all
  while (argi + 1 < argc && std::strcmp(argv[argi], "-o") == 0) {
    only.emplace_back(argv[argi + 1]);
    argi += 2;
  }
  auto wanted = [&](const char *row) {
    return only.empty() || std::any_of(only.begin(), only.end(), [&](const std::string &o) {
             return std::strstr(row, o.c_str()) != nullptr;
           });
  };
  const int runs = argi < argc ? std::atoi(argv[argi]) : 5;
  if (runs < 1 || argi + 1 < argc) {
    std::fprintf(stderr, "usage: bench_copy [-p DIR] [-o ROW]... [RUNS]\n");
    return 2;
  }
  const std::string top = e2e::scratch_dir();
  const std::string work = top + "/run";
  fs::create_directory(work);
  auto path_of = [&](const image &img) { return top + "/" + img.name; };
  for (const image *img : {&big, &cards, &many, &tiny, &huge, &mega, &small, &mid, &noisy}) {
    if (make_image(path_of(*img), *img) != 0) {
      std::fprintf(stderr, "bench_copy: cannot write %s\n", path_of(*img).c_str());
      fs::remove_all(top);
      return 1;
    }
  }
  for (const char *d : derived) {
    if (timed(expand(d, prog, ""), top).wall < 0) {
      std::fprintf(stderr, "bench_copy: cannot make an image: %s (is hercules installed?)\n", d);
      fs::remove_all(top);
      return 1;
    }
  }
  std::printf(
      "programs: %s\nimages: %s (%d files of %lld blocks of %d bytes), %s (%d files of %lld blocks of %d "
      "bytes)\n",
      prog.c_str(), path_of(big).c_str(), big.files, static_cast<long long>(big.blocks), big.blk_size, cards.name,
      cards.files, static_cast<long long>(cards.blocks), cards.blk_size);
  std::printf(
      "%d runs each, median wall time; worst: the largest ratio of one run's pair\n\n%-16s %10s %10s %8s %8s %8s\n",
      runs, "tool", "tool s", "peer s", "ratio", "worst", "target");

  int status = 0;
  std::array<double, 3> cards_tool{-1, -1, -1}, cards_peer{-1, -1, -1};  // by tool_run
  for (const auto &p : pairs) {
    if (!wanted(p.name)) continue;
    const std::string img = path_of(*p.img);
    const std::string sides[2] = {expand(p.command, prog, img), expand(p.peer, prog, img)};
    std::vector<double> times[2];
    bool failed = false;
    // Round 0 warms the cache and checks that both sides move all the bytes.
    for (int round = 0; round <= runs && !failed; ++round) {
      for (int i = 0; i < 2 && !failed; ++i) {
        int side = (round % 2) ? 1 - i : i;
        timing t = timed(sides[side], work);
        uintmax_t moved = bytes_in(work);
        clean(work);
        if (t.wall < 0 || (round == 0 && !p.packed && moved != 0 && moved < static_cast<uintmax_t>(p.img->data()))) {
          std::fprintf(stderr, "bench_copy: %s failed\n", sides[side].c_str());
          failed = true;
        } else if (round > 0) {
          times[side].push_back(t.wall);
        }
      }
    }
    if (failed) {
      status = 1;
      continue;
    }
    double a = median(times[0]), b = median(times[1]), worst = 0;
    for (size_t i = 0; i < times[0].size(); ++i) worst = std::max(worst, times[0][i] / times[1][i]);
    std::printf("%-16s %10.3f %10.3f %8.3f %8.3f %8.2f%s\n", p.name, a, b, a / b, worst, p.target,
                a / b <= p.target ? "" : "  over target");
    std::printf("  %s\n  %s\n", sides[0].c_str(), sides[1].c_str());
    if (p.img == &cards) {
      cards_tool[run_of(p.command)] = a;
      cards_peer[run_of(p.command)] = b;
    }
  }

  if (!only.empty()) {
    fs::remove_all(top);
    return status;
  }

  // The cost of one card image, and the system calls it takes.
  const std::string strace = e2e::strace_path();
  const double recs = static_cast<double>(cards.records());
  std::printf("\none block of %d bytes (%s, %.0f blocks)\n%-16s %10s %14s %14s\n", cards.blk_size, cards.name, recs,
              "tool", "ns/block", "ns over peer", "calls/block");
  const auto card_runs = runs_on(prog, path_of(cards), 0);
  for (int k : {dump_run, copy_run, scan_run}) {
    double calls = -1;
    if (!strace.empty()) {
      calls = traced(strace, "", "total", card_runs[k], work).calls;
      clean(work);
    }
    // -1: not measured (a pair or strace failed).
    const bool timed_both = cards_tool[k] >= 0 && cards_peer[k] >= 0;
    std::printf("%-16s %10.1f %14.1f %14.4f\n", run_names[k], timed_both ? cards_tool[k] * 1e9 / recs : -1.0,
                timed_both ? (cards_tool[k] - cards_peer[k]) * 1e9 / recs : -1.0, calls < 0 ? -1.0 : calls / recs);
  }
  if (strace.empty()) std::printf("  (no strace that can trace here: no calls counted)\n");

  // Many small files: copied to an image, the copy dumped to disc files.
  // The copy lies outside the directory that the dump writes into.
  {
    const std::string copied = top + "/many-copy.tap";
    const std::string copy =
        ": >" + copied + " && " + expand("{prog}/reelcopy {image} ", prog, path_of(many)) + copied + " >/dev/null";
    const std::string dump = expand("{prog}/reeldump {image} >/dev/null", prog, copied);
    timing t_copy = median_of(copy, work, runs);
    timing t_dump = median_of(dump, work, runs);
    // The time in syncs, and its share, are those of one run under strace,
    // which stops the programs at their syncs only.
    trace in_sync[2];
    if (!strace.empty()) {
      const std::string syncs = "-w --seccomp-bpf -e trace=fsync,fdatasync";
      in_sync[0] = traced(strace, syncs, "total", copy, work);
      clean(work);
      in_sync[1] = traced(strace, syncs, "total", dump, work);
      clean(work);
    }
    const bool failed = t_copy.wall < 0 || t_dump.wall < 0;
    const double total = t_copy.wall + t_dump.wall;
    auto share = [](double part, double whole) { return part < 0 || whole <= 0 ? -1.0 : 100.0 * part / whole; };
    const trace both{in_sync[0].wall + in_sync[1].wall, in_sync[0].seconds + in_sync[1].seconds};
    const bool traced_both = in_sync[0].seconds >= 0 && in_sync[1].seconds >= 0;
    std::printf("\n%d one-block files (%d bytes)  %10s %12s %8s\n", many.files, many.blk_size, "wall s", "in syncs s",
                "share");
    std::printf("%-30s %10.3f %12.3f %7.0f%%\n", "reelcopy to an image", t_copy.wall, in_sync[0].seconds,
                share(in_sync[0].seconds, in_sync[0].wall));
    std::printf("%-30s %10.3f %12.3f %7.0f%%\n", "reeldump of that image", t_dump.wall, in_sync[1].seconds,
                share(in_sync[1].seconds, in_sync[1].wall));
    std::printf("%-30s %10.3f %12.3f %7.0f%%  target %.2f s%s\n", "both", total, traced_both ? both.seconds : -1.0,
                traced_both ? share(both.seconds, both.wall) : -1.0, many_target_s,
                failed || total > many_target_s ? "  over target" : "");
    if (failed) status = 1;
  }

  // Peak memory: each program run by itself on each image (peak_of), so
  // that no parent's memory counts in its figure.
  const std::string peak_of = (fs::absolute(argv[0]).parent_path() / "peak_of").string();
  const std::string peak_file = top + "/peak.txt";
  constexpr const char *peak_names[] = {"reeldump", "copy",   "copy -V", "scan",   "reelmap",
                                        "reelmap -c", "reelbag", "reelcmp", "rescue"};
  constexpr int peak_cols = std::size(peak_names);
  std::printf("\n%-17s", "peak memory, MiB");
  for (const char *n : peak_names) std::printf(" %10s", n);
  std::printf("  target %.0f MiB\n", peak_target_mib);
  for (const image *img : {&tiny, &big, &small, &cards, &mega, &huge, &noisy_zst}) {
    const std::string b = img->blk_size > 32768 ? "-b " + std::to_string(img->blk_size) + " " : "";
    const std::string path = path_of(*img);
    // reelbag writes its bag, and reelrescue its output, in the scratch
    // directory; reelrescue takes the image as its own second capture.
    const std::string commands[] = {
        peak_of + " " + prog + "/reeldump " + b + path,
        ": >copy.tap && " + peak_of + " " + prog + "/reelcopy " + b + path + " copy.tap",
        ": >copy.tap && " + peak_of + " " + prog + "/reelcopy -V " + b + path + " copy.tap",
        peak_of + " " + prog + "/reelcopy " + b + path,
        peak_of + " " + prog + "/reelmap " + path,
        peak_of + " " + prog + "/reelmap -c " + path,
        peak_of + " " + prog + "/reelbag " + path + " bag",
        peak_of + " " + prog + "/reelcmp " + path + " " + path,
        peak_of + " " + prog + "/reelrescue -o rescued.tap " + path + " " + path,
    };
    static_assert(std::size(commands) == peak_cols);
    double peak[peak_cols];
    double most = 0;
    for (int k = 0; k < peak_cols; ++k) {
      timing t = timed(commands[k] + " >" + peak_file, work);
      clean(work);
      peak[k] = t.wall < 0 ? -1 : mib(std::atol(e2e::read_file(peak_file).c_str()));
      if (t.wall < 0) {
        std::fprintf(stderr, "bench_copy: %s failed\n", commands[k].c_str());
        status = 1;
      }
      most = std::max(most, peak[k]);
    }
    const double bytes = static_cast<double>(fs::file_size(path));
    const bool gib = bytes >= (1 << 30);
    char size[48];
    std::snprintf(size, sizeof size, "%.1f %s, %d B", bytes / (gib ? 1 << 30 : 1 << 20), gib ? "GiB" : "MiB",
                  img->blk_size);
    std::printf("%-17s", size);
    for (double p : peak) std::printf(" %10.1f", p);
    std::printf("%s\n", most <= peak_target_mib ? "" : "  over target");
  }
  fs::remove_all(top);
  return status;
}
