// reelcopy -V: the output read back after the copy and checked, file by
// file, against SHA-256 digests of the bytes the engine asked to write, taken
// as the copy went.  The input is not read again.
#include "reelcopy/verify.h"

#include <fcntl.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "core/tcore.h"
#include "digest/digest.h"

namespace {

// What the copy wrote to each file of the output: its data bytes and their
// digest.  Kept for every file of the run; a few bytes each.
struct file_sum {
  int64_t bytes = 0;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
};

digest_ctx *sum_ctx;                            // the digest of the file being written
int64_t sum_bytes;                              // its bytes so far
std::vector<file_sum> sums;                     // the files written, in order
int32_t start_file;                             // the output's file number where the copy began
bool start_at_bot;                              // the copy began at the output's load point
alignas(4096) unsigned char vbuf[max_blksize];  // one block read back from a drive, a piece of one from an image

// An image is read back through a small window, in pieces of its size: the
// check costs little memory beside what the copy held, whatever the blocks.
constexpr size_t back_window = 64 << 10;

void sum_failed() {
  std::fprintf(stderr, "%s -V: OpenSSL's SHA-256 failed\n", prog_tag);
  t_quit(1);
}

void sum_start() {
  if (sum_ctx->start() < 0) sum_failed();
  sum_bytes = 0;
}

void sum_block(const unsigned char *p, int32_t n) {
  if (n > 0 && sum_ctx->add(p, static_cast<size_t>(n)) < 0) sum_failed();
  sum_bytes += n;
}

file_sum sum_finish(digest_ctx &ctx, int64_t bytes) {
  file_sum f;
  f.bytes = bytes;
  if (ctx.finish(f.md, &f.md_len) < 0) sum_failed();
  return f;
}

// Reads one file of the output back from where fd stands, over its mark;
// the good blocks' bytes go into the digest.  0 at its mark, 1 at the end
// of the data (no mark), -1 when a read failed (errno).
int take_piece(void *ctx, const unsigned char *p, size_t len) {
  if (static_cast<digest_ctx *>(ctx)->add(p, len) < 0) sum_failed();
  return 0;
}

int read_file_back(int fd, digest_ctx &ctx, int64_t &bytes) {
  for (;;) {
    ssize_t r = tape_read_pieces(fd, vbuf, back_window, sizeof vbuf, take_piece, &ctx);
    if (r > 0) {
      bytes += r;
      continue;
    }
    int e = errno;
    tape_met met;
    if (tape_last(fd, &met) < 0) met.kind = r == 0 ? tape_met::mark : tape_met::failed;
    if (r < 0 && met.kind == tape_met::bad) continue;  // a bad record copied as one: no data bytes
    if (r < 0) {
      errno = e;
      return -1;
    }
    if (met.kind == tape_met::end || met.kind == tape_met::eom) return 1;
    return tape_op(fd, MTFSF, 1) < 0 ? -1 : 0;
  }
}

}  // namespace

int t_verify_setup() {
  // Made once for the run, and never freed: the run's last file is
  // checked as the program ends.
  sum_ctx = new (std::nothrow) digest_ctx(EVP_sha256());
  if (!sum_ctx) return -1;
  sum_start();
  t_output_block = sum_block;
  return 0;
}

void t_verify_start() {
  struct mtget st {};
  if (tape_ioctl(o_file, MTIOCGET, &st) < 0) return;
  if (st.mt_fileno > 0) start_file = st.mt_fileno;
  start_at_bot = st.mt_fileno <= 0 && st.mt_blkno <= 0;
}

namespace {

// To the first file of this run.  An image opens at its load point; a
// drive stands after the closing mark and goes back over the marks this
// run wrote, and over the one before its first file, by relative motion:
// a rewind only when the run began at the load point.
int to_first_file(int fd, bool device) {
  if (!device) return start_file > 0 ? tape_op(fd, MTFSF, start_file) : 0;
  if (start_at_bot) return tape_op(fd, MTREW, 1);
  const int marks = static_cast<int>(sums.size());  // one after each file, the closing one included
  if (tape_op(fd, MTBSF, marks + 1) < 0) return -1;
  return tape_op(fd, MTFSF, 1);
}

}  // namespace

namespace {

// The closing line: the files counted as the report counts them (each
// ended by its mark; the last region, up to the closing mark, is empty
// unless a limit cut its file), and what the copy left out and so was not
// checked.
void tell_checked() {
  const size_t files = sums.size() - 1;
  char part[96] = "";
  if (sums.back().bytes > 0)
    (void)std::snprintf(part, sizeof part, " and the part of file %lld before the limit",
                        static_cast<long long>(start_file) + static_cast<long long>(files));
  char left[96] = "";
  if (left_after_marks == -1) (void)std::snprintf(left, sizeof left, "; the data after the two marks was not copied");
  else if (left_after_marks >= 0)
    (void)std::snprintf(left, sizeof left, "; %lld block%s after the two marks %s not copied",
                        static_cast<long long>(left_after_marks), left_after_marks == 1 ? "" : "s",
                        left_after_marks == 1 ? "was" : "were");
  if (files == 0 && part[0] != '\0')
    std::fprintf(stderr, "%s -V: %s read back from %s, as copied%s\n", prog_tag, part + 5, o_path, left);
  else
    std::fprintf(stderr, "%s -V: %zu file%s%s read back from %s, each as copied%s\n", prog_tag, files,
                 files == 1 ? "" : "s", part, o_path, left);
}

}  // namespace

void t_verify_file_end() {
  sums.push_back(sum_finish(*sum_ctx, sum_bytes));
  sum_start();
}

int t_verify_output(bool append) {
  // The last file: what follows the last mark, up to the closing mark.
  t_verify_file_end();
  // The output was opened for writing, which excludes a reader: it is
  // closed (and on the disc) first.  A drive keeps its position.
  const bool device = tape_kind(o_file) == tape_device;
  if (tape_close(o_file) < 0) {
    std::fprintf(stderr, "%s -V: %s: %s\n", prog_tag, o_path, std::strerror(errno));
    o_file = -1;
    return -1;
  }
  o_file = -1;
  (void)tape_image_window(back_window);  // at least the smallest window: cannot fail
  int fd = tape_open_with(o_path, O_RDONLY, t_open_opts());
  (void)tape_image_window(0);  // the default again: cannot fail
  // A drive had its block size set again at the close: variable blocks once more.
  if (fd >= 0 && t_drive_variable(fd, o_path, false) != 0) {
    (void)tape_close(fd);  // not read
    return -1;
  }
  if (fd < 0 || to_first_file(fd, device) < 0) {
    std::fprintf(stderr, "%s -V: cannot read back %s: %s\n", prog_tag, o_path, std::strerror(errno));
    if (fd >= 0) (void)tape_close(fd);  // only read
    return -1;
  }
  digest_ctx ctx(EVP_sha256());
  int differ = 0;
  bool at_end = false;
  for (size_t i = 0; i < sums.size(); ++i) {
    const long long number = static_cast<long long>(start_file) + static_cast<long long>(i);
    if (ctx.start() < 0) sum_failed();
    int64_t bytes = 0;
    int r = at_end ? 1 : read_file_back(fd, ctx, bytes);
    if (r < 0) {
      std::fprintf(stderr, "%s -V: reading back file %lld of %s: %s\n", prog_tag, number, o_path, std::strerror(errno));
      ++differ;
      break;
    }
    file_sum got = sum_finish(ctx, bytes);
    const file_sum &want = sums[i];
    if (got.bytes != want.bytes) {
      std::fprintf(stderr, "%s -V: file %lld of %s differs: %" PRId64 " bytes read back, %" PRId64 " copied\n",
                   prog_tag, number, o_path, got.bytes, want.bytes);
      ++differ;
    } else if (std::memcmp(got.md, want.md, want.md_len) != 0) {
      std::fprintf(stderr, "%s -V: file %lld of %s differs: its bytes are not those copied\n", prog_tag, number,
                   o_path);
      ++differ;
    }
    if (r == 1) at_end = true;
  }
  // Read over its closing mark, the drive stands where the copy left it; -a
  // leaves it before that mark, as without -V.
  if (append && tape_op(fd, MTNBSF, 1) < 0) {
    std::fprintf(stderr, "%s -V: positioning %s after reading it back: %s\n", prog_tag, o_path, std::strerror(errno));
    (void)tape_close(fd);  // only read
    return -1;
  }
  (void)tape_close(fd);  // only read
  if (differ == 0) tell_checked();
  return differ;
}
