// reelcopy -V: the output read back after the copy and checked, file by
// file: against the input read again, where it is an image file whose bytes
// the copy wrote unchanged; otherwise against SHA-256 digests of the bytes
// the engine asked to write, taken as the copy went.
//
// Comparing with the input costs a second read of it, as cmp would make,
// where the digests cost two SHA-256 passes over every byte: on a processor
// without SHA instructions about 200 MB/s each, three times the copy.
#include "reelcopy/verify.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/tcore.h"
#include "digest/digest.h"
#include "tape/formats.h"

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
bool against_input;                             // the read-back is compared with the input, read again
int32_t in_start_file;                          // against_input: the input's file where the copy began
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

void count_block(const unsigned char * /*p*/, int32_t n) { sum_bytes += n; }

file_sum sum_finish(digest_ctx &ctx, int64_t bytes) {
  file_sum f;
  f.bytes = bytes;
  if (ctx.finish(f.md, &f.md_len) < 0) sum_failed();
  return f;
}

// Whether the input can be read again as the copy read it: an image file
// (not a pipe, not through a decompressor), the copy begun at the start of
// one of its files.
bool input_again() {
  struct stat sb {};
  const char *compression = nullptr;
  struct mtget st {};
  if (tape_kind(i_file) != tape_image || fstat(i_file, &sb) != 0 || !S_ISREG(sb.st_mode)) return false;
  if (tape_format_name(i_file, &compression) == nullptr || compression != nullptr) return false;
  if (tape_ioctl(i_file, MTIOCGET, &st) < 0 || st.mt_blkno > 0) return false;
  in_start_file = st.mt_fileno > 0 ? st.mt_fileno : 0;
  return true;
}

// The input read again, block by block, beside the output read back: the
// good blocks' bytes of one file, up to the bytes the copy wrote of it.
struct input_cursor {
  int fd = -1;
  std::unique_ptr<unsigned char[]> buf;  // one block of the input
  size_t have = 0, at = 0;               // bytes in buf, and compared of them
  int64_t left = 0;                      // bytes of the file still to be read
  bool same = true;                      // every byte compared so far is the input's
  int err = 0;                           // errno of a failed read of the input
};

// The next good block of the input's file into c.buf; false at its mark or
// end, after the bytes the copy wrote, or when the read failed.
bool next_input_block(input_cursor &c) {
  while (c.left > 0 && c.err == 0) {
    const ssize_t r = tape_read(c.fd, c.buf.get(), max_blksize);
    if (r > 0) {
      c.have = static_cast<size_t>(r);
      c.at = 0;
      c.left -= r;
      return true;
    }
    tape_met met;
    if (r < 0 && tape_last(c.fd, &met) == 0 && met.kind == tape_met::bad) continue;  // no data bytes, as copied
    if (r < 0) c.err = errno != 0 ? errno : EIO;
    return false;
  }
  return false;
}

int compare_piece(void *ctx, const unsigned char *p, size_t len) {
  auto &c = *static_cast<input_cursor *>(ctx);
  while (len > 0 && c.same) {
    if (c.at == c.have && !next_input_block(c)) {
      c.same = false;  // the input's file holds fewer bytes
      break;
    }
    const size_t k = std::min(len, c.have - c.at);
    if (std::memcmp(p, c.buf.get() + c.at, k) != 0) c.same = false;
    p += k;
    len -= k;
    c.at += k;
  }
  return 0;
}

// Reads one file of the output back from where fd stands, over its mark;
// the good blocks' bytes go into the digest.  0 at its mark, 1 at the end
// of the data (no mark), -1 when a read failed (errno).
int take_piece(void *ctx, const unsigned char *p, size_t len) {
  if (static_cast<digest_ctx *>(ctx)->add(p, len) < 0) sum_failed();
  return 0;
}

int read_file_back(int fd, tape_piece_fn take, void *ctx, int64_t &bytes) {
  for (;;) {
    ssize_t r = tape_read_pieces(fd, vbuf, back_window, sizeof vbuf, take, ctx);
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

int t_verify_setup(bool swapped) {
  against_input = !swapped && input_again();
  if (against_input) {
    t_output_block = count_block;
    return 0;
  }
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
  if (against_input) {
    sums.push_back(file_sum{sum_bytes, {}, 0});
    sum_bytes = 0;
    return;
  }
  sums.push_back(sum_finish(*sum_ctx, sum_bytes));
  sum_start();
}

namespace {

// The input opened again at the file where the copy began, for
// against_input; -1 after the reason.
int open_input_again(input_cursor &c) {
  (void)tape_image_window(back_window);  // as small as the output's: cannot fail
  c.fd = tape_open(i_path, O_RDONLY);
  (void)tape_image_window(0);  // the default again: cannot fail
  c.buf.reset(new (std::nothrow) unsigned char[max_blksize]);
  if (c.fd >= 0 && c.buf && (in_start_file == 0 || tape_op(c.fd, MTFSF, in_start_file) == 0)) return 0;
  if (!c.buf) errno = ENOMEM;
  std::fprintf(stderr, "%s -V: cannot read %s again: %s\n", prog_tag, i_path, std::strerror(errno));
  if (c.fd >= 0) (void)tape_close(c.fd);  // only read
  c.fd = -1;
  return -1;
}

// The input after the file just compared: at the start of the next one,
// or, past its end, with nothing left to read.
void next_input_file(input_cursor &c) {
  tape_met met;
  if (c.err == 0 && tape_last(c.fd, &met) == 0 && (met.kind == tape_met::end || met.kind == tape_met::eom)) return;
  if (c.err == 0 && tape_op(c.fd, MTFSF, 1) < 0) c.err = errno;
}

}  // namespace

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
  input_cursor in;
  if (against_input && open_input_again(in) < 0) {
    (void)tape_close(fd);  // only read
    return -1;
  }
  int differ = 0;
  bool at_end = false;
  for (size_t i = 0; i < sums.size(); ++i) {
    const long long number = static_cast<long long>(start_file) + static_cast<long long>(i);
    const file_sum &want = sums[i];
    int64_t bytes = 0;
    int r = 1;
    if (against_input) {
      in.have = in.at = 0;
      in.left = want.bytes;
      in.same = true;
      if (!at_end) r = read_file_back(fd, compare_piece, &in, bytes);
    } else {
      if (ctx.start() < 0) sum_failed();
      if (!at_end) r = read_file_back(fd, take_piece, &ctx, bytes);
    }
    if (r < 0) {
      std::fprintf(stderr, "%s -V: reading back file %lld of %s: %s\n", prog_tag, number, o_path, std::strerror(errno));
      ++differ;
      break;
    }
    if (in.err != 0) {
      std::fprintf(stderr, "%s -V: reading %s again: %s\n", prog_tag, i_path, std::strerror(in.err));
      ++differ;
      break;
    }
    const file_sum got = against_input ? file_sum{bytes, {}, 0} : sum_finish(ctx, bytes);
    // Of as many bytes as the copy wrote (checked first), each the input's.
    const bool same = against_input ? in.same : std::memcmp(got.md, want.md, want.md_len) == 0;
    if (against_input) next_input_file(in);
    if (got.bytes != want.bytes) {
      std::fprintf(stderr, "%s -V: file %lld of %s differs: %" PRId64 " bytes read back, %" PRId64 " copied\n",
                   prog_tag, number, o_path, got.bytes, want.bytes);
      ++differ;
    } else if (!same) {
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
    if (in.fd >= 0) (void)tape_close(in.fd);  // only read
    return -1;
  }
  (void)tape_close(fd);  // only read
  if (in.fd >= 0) (void)tape_close(in.fd);  // only read
  if (differ == 0) tell_checked();
  return differ;
}
