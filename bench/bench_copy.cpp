// bench_copy [RUNS]: the tape tools against the plain system tools that move
// the same bytes (or against each other), on a 1 GiB image of 32 KiB blocks
// in 4 tape files.
//
// Each pair of the table below runs RUNS times (default 5), interleaved and
// in alternating order, in a scratch directory on the same filesystem as the
// image ($TMPDIR, else /tmp); the outputs are deleted between runs, outside
// the timing. One untimed round first brings the image into the page cache.
// Prints the median wall time of each side and their ratio.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/run.h"

namespace {

namespace fs = std::filesystem;

constexpr int n_files = 4;
constexpr int blk_size = 32768;
constexpr int64_t image_data = int64_t{1} << 30;  // data bytes in the image

// A tool and its peer, as sh command lines run in the scratch directory:
// {prog} stands for the built programs' directory, {image} for the image.
// A further tool is one more row.
struct pair {
  const char *name;
  const char *command;
  const char *peer;
  double target;  // the command's time over the peer's, at most
};

constexpr std::array pairs = {
    pair{"reeldump", "{prog}/reeldump {image} >/dev/null", "cat {image} >file_0", 1.15},
    // The same write size as the tape's blocks: what one write per block
    // costs over cat's large in-kernel copies, set apart from the tool.
    pair{"reeldump vs dd", "{prog}/reeldump {image} >/dev/null", "dd if={image} of=file_0 bs=32k status=none", 1.15},
    // reeldump puts every disc file on the disc when it is finished (fsync);
    // cat leaves its copy in the page cache.  The same durability:
    pair{"reeldump vs cat+sync", "{prog}/reeldump {image} >/dev/null", "cat {image} >file_0 && sync file_0", 1.2},
    // One operand: the image is only read, every file reported.
    pair{"reelcopy scan", "{prog}/reelcopy {image} >/dev/null", "cat {image} >/dev/null", 1.5},
    // An output image must exist; an empty one is a blank tape.
    pair{"reelcopy copy", ": >copy.tap && {prog}/reelcopy {image} copy.tap >/dev/null", "cp {image} copy", 1.2},
    // An image written by reelcopy is on the disc when it ends (fsync at
    // close); cp leaves its copy in the page cache.  The same durability:
    pair{"reelcopy vs cp+sync", ": >copy.tap && {prog}/reelcopy {image} copy.tap >/dev/null",
         "cp {image} copy && sync copy", 1.2},
    // A listing reads every block as a scan does, and must not cost more.
    pair{"reelmap", "{prog}/reelmap {image} >/dev/null", "{prog}/reelcopy {image} >/dev/null", 1.0},
    // The digests of every file against one digest of the whole image.
    pair{"reelmap -c", "{prog}/reelmap -c {image} >/dev/null", "sha256sum {image} >/dev/null", 1.3},
};

std::string expand(std::string s, const std::string &prog, const std::string &image) {
  for (const auto &[key, value] : {std::pair<std::string, std::string>{"{prog}", prog}, {"{image}", image}}) {
    for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
  }
  return s;
}

// The image: n_files tape files of 32 KiB records, each ended by a mark,
// and a second mark after the last. Every record differs in its first bytes.
int make_image(const std::string &path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return -1;
  std::vector<unsigned char> rec(8 + blk_size);
  for (int i = 0; i < blk_size; ++i) rec[4 + i] = static_cast<unsigned char>((i * 7 + 11) % 251);
  for (int k : {0, 4 + blk_size}) {
    for (int b = 0; b < 4; ++b) rec[k + b] = static_cast<unsigned char>(blk_size >> (8 * b));
  }
  const unsigned char mark[4] = {0, 0, 0, 0};
  const int64_t per_file = image_data / blk_size / n_files;
  bool ok = true;
  int64_t n = 0;
  for (int f = 0; f < n_files && ok; ++f) {
    for (int64_t r = 0; r < per_file && ok; ++r, ++n) {
      std::copy_n(reinterpret_cast<const unsigned char *>(&n), sizeof n, rec.begin() + 4);
      ok = write(fd, rec.data(), rec.size()) == static_cast<ssize_t>(rec.size());
    }
    ok = ok && write(fd, mark, 4) == 4;
  }
  ok = ok && write(fd, mark, 4) == 4;
  if (close(fd) != 0) ok = false;
  return ok ? 0 : -1;
}

// Runs one command line in dir; its wall time in seconds, or -1 when it
// failed.
double timed(const std::string &command, const std::string &dir) {
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return -1;
  auto t1 = std::chrono::steady_clock::now();
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return -1;
  return std::chrono::duration<double>(t1 - t0).count();
}

// Empties dir and lets the discarded writes settle, so that a run does not
// pay for the one before it.
void clean(const std::string &dir) {
  for (const auto &e : fs::directory_iterator(dir)) fs::remove_all(e.path());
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

}  // namespace

int main(int argc, char **argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  if (runs < 1) {
    std::fprintf(stderr, "usage: bench_copy [RUNS]\n");
    return 2;
  }
  const std::string top = e2e::scratch_dir();
  const std::string image = top + "/image.tap", work = top + "/run";
  const std::string prog = fs::path(e2e::bin("reeldump")).parent_path().string();
  fs::create_directory(work);
  std::printf("image: %s, %d files of %lld blocks of %d bytes\n", image.c_str(), n_files,
              static_cast<long long>(image_data / blk_size / n_files), blk_size);
  if (make_image(image) != 0) {
    std::fprintf(stderr, "bench_copy: cannot write %s\n", image.c_str());
    fs::remove_all(top);
    return 1;
  }
  std::printf("%d runs each, median wall time\n\n%-16s %10s %10s %8s %8s\n", runs, "tool", "tool s", "peer s",
              "ratio", "target");

  int status = 0;
  for (const auto &p : pairs) {
    const std::string sides[2] = {expand(p.command, prog, image), expand(p.peer, prog, image)};
    std::vector<double> times[2];
    bool failed = false;
    // Round 0 warms the cache and checks that both sides move all the bytes.
    for (int round = 0; round <= runs && !failed; ++round) {
      for (int i = 0; i < 2 && !failed; ++i) {
        int side = (round % 2) ? 1 - i : i;
        double t = timed(sides[side], work);
        uintmax_t moved = bytes_in(work);
        clean(work);
        if (t < 0 || (round == 0 && moved != 0 && moved < static_cast<uintmax_t>(image_data))) {
          std::fprintf(stderr, "bench_copy: %s failed\n", sides[side].c_str());
          failed = true;
        } else if (round > 0) {
          times[side].push_back(t);
        }
      }
    }
    if (failed) {
      status = 1;
      continue;
    }
    double a = median(times[0]), b = median(times[1]);
    std::printf("%-16s %10.3f %10.3f %8.3f %8.2f%s\n", p.name, a, b, a / b, p.target,
                a / b <= p.target ? "" : "  over target");
    std::printf("  %s\n  %s\n", sides[0].c_str(), sides[1].c_str());
  }
  fs::remove_all(top);
  return status;
}
