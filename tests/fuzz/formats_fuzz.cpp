// Fuzzing the image formats: any byte string, read as a tape image of any
// format (told from its contents, taken from --format, or gzipped), must be
// read, positioned and written without a crash, a hang or a read outside the image, and keep the layer's promises.
//
// Input: byte 0 holds in its low nibble the length k of a script, in bit 4
// the mode (set: open for writing) and in bits 5-7 the format: 0 told from
// the contents, 1-6 a --format (SIMH, AWS, HET with bzip2 or zlib, TPC,
// P7B), 7 the image gzipped and told from its contents; bytes 1..k are the
// script, one tape call per byte; the rest is the image.  After the script the tape is read
// to its end the way the copy engine reads it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include <zlib.h>

#include "tape/formats.h"
#include "tape/tape_seam.h"

namespace {

const std::string &image_path() {
  static const std::string path = [] {
    const char *dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/image_fuzz-" + std::to_string(getpid()) + ".tap";
  }();
  return path;
}

bool put_image(const uint8_t *data, size_t size) {
  int fd = ::open(image_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  for (size_t done = 0; ok && done < size;) {
    ssize_t r = ::write(fd, data + done, size - done);
    ok = r > 0;
    if (ok) done += static_cast<size_t>(r);
  }
  return ::close(fd) == 0 && ok;
}

struct mtget where(int fd) {
  struct mtget st {};
  if (tape_ioctl(fd, MTIOCGET, &st) != 0) abort();
  if (st.mt_fileno < 0 || st.mt_blkno < 0) abort();
  return st;
}

// One read into a buffer of exactly n bytes, so that the sanitizer sees any
// byte written past it.  A pass (tape_pass) must give what a read gives.
ssize_t read_block(int fd, size_t n, bool pass = false) {
  std::vector<unsigned char> buf(n);
  ssize_t r = pass ? tape_pass(fd, buf.data(), n) : tape_read(fd, buf.data(), n);
  if (r > static_cast<ssize_t>(n) || r < -1) abort();
  return r;
}

constexpr size_t sizes[] = {0, 1, 2, 3, 4, 7, 8, 31, 64, 100, 800, 32768};

void step(int fd, uint8_t b, bool writing) {
  int arg = b >> 3;
  switch (b & 7) {
    case 0: {
      const size_t n = sizes[static_cast<size_t>(arg) % std::size(sizes)];
      if (arg < 24) {
        (void)read_block(fd, n, arg >= 16);
        break;
      }
      // A run of blocks passed at once moves as far as that many passes.
      const size_t most = static_cast<size_t>(arg - 23);
      struct mtget before = where(fd);
      uint64_t bytes = 0;
      size_t k = tape_pass_blocks(fd, n, most, &bytes);
      struct mtget after = where(fd);
      if (k > most || bytes > k * n || after.mt_fileno != before.mt_fileno ||
          after.mt_blkno != before.mt_blkno + static_cast<int>(k))
        abort();
      break;
    }
    case 1: {
      // A read too small for the block fails and moves nothing.
      struct mtget before = where(fd);
      if (read_block(fd, 1) < 0 && errno == ENOMEM) {
        struct mtget after = where(fd);
        if (after.mt_fileno != before.mt_fileno || after.mt_blkno != before.mt_blkno) abort();
      }
      break;
    }
    case 2: (void)tape_op(fd, MTFSF, arg % 4); break;
    case 3: (void)tape_op(fd, MTNBSF, arg % 4 - 1); break;
    case 4: (void)tape_op(fd, MTEOM, 1); break;
    case 5: {
      struct mtget before = where(fd);
      if (tape_op(fd, MTNOP, 1) != 0) abort();
      struct mtget after = where(fd);
      if (after.mt_fileno != before.mt_fileno || after.mt_blkno != before.mt_blkno) abort();
      break;
    }
    case 6: {
      std::vector<unsigned char> data(static_cast<size_t>(arg), static_cast<unsigned char>(b));
      if (arg < 16) {
        ssize_t r = tape_write(fd, data.data(), data.size());
        if (writing ? r != arg : r != -1) abort();
        break;
      }
      // Two records in one batch; no limit here, so both or none.
      const uint32_t lens[2] = {static_cast<uint32_t>(arg - 15), 15};
      size_t k = tape_write_blocks(fd, data.data(), lens, 2);
      if (k != (writing ? 2u : 0u)) abort();
      break;
    }
    case 7: (void)tape_op(fd, MTWEOF, arg % 3); break;
  }
}

}  // namespace

// A small read-ahead window, so that short inputs already meet records that
// straddle it and records too large for it.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (tape_image_window(64) != 0) abort();
  return 0;
}

// The image gzipped, as gzip would write it.
std::vector<uint8_t> gzipped(const uint8_t *data, size_t size) {
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) abort();
  std::vector<uint8_t> out(deflateBound(&z, size) + 32);
  z.next_in = const_cast<uint8_t *>(data);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) abort();
  out.resize(z.total_out);
  (void)deflateEnd(&z);  // all is out
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  size_t k = data[0] & 0x0f;
  bool writing = data[0] & 0x10;
  const int format = data[0] >> 5;
  static const char *const forced[] = {nullptr, "simh", "aws", "het:bzip2:1:16", "het:zlib:1:7", "tpc", "p7b", nullptr};
  if (tape_set_format(forced[format]) != 0) abort();
  if (k > size - 1) k = size - 1;
  const uint8_t *image = data + 1 + k;
  size_t image_size = size - 1 - k;
  std::vector<uint8_t> packed;
  if (format == 7 && image_size > 0) {
    packed = gzipped(image, image_size);
    image = packed.data();
    image_size = packed.size();
  }
  if (!put_image(image, image_size)) abort();
  int fd = tape_open(image_path().c_str(), writing ? O_WRONLY : O_RDONLY);
  // An image that fits no format or two, one whose compressed data does not
  // decompress, and one that cannot be written (compressed, TPC, P7B), is
  // refused; nothing else is.
  if (fd < 0 && (errno == EMEDIUMTYPE || errno == EROFS || errno == EIO)) {
    if (unlink(image_path().c_str()) != 0) abort();
    return 0;
  }
  if (fd < 0) abort();
  // The open tape keeps the file; its name is not needed any more, and
  // libFuzzer leaves without running exit handlers.
  if (unlink(image_path().c_str()) != 0) abort();
  for (size_t i = 0; i < k; ++i) step(fd, data[1 + i], writing);
  // The copy engine's way through a tape: read; at a mark take the status
  // and step past it; two marks in a row end the data.  Failed reads are
  // retried a few times and then given up, as the engine does.
  int zeros = 0, failures = 0;
  for (int i = 0; i < 4096 && zeros < 2 && failures < 8; ++i) {
    ssize_t r = read_block(fd, 32768);
    if (r == 0) {
      ++zeros;
      (void)where(fd);
      if (tape_op(fd, MTFSF, 1) != 0) ++failures;
    } else if (r < 0) {
      ++failures;
    } else {
      zeros = 0;
    }
  }
  if (tape_close(fd) != 0) abort();
  return 0;
}
