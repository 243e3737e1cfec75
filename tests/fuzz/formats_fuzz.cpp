// Fuzzing the image formats: any byte string, read as a tape image of any
// format (told from its contents, taken from --format, or gzipped), must be
// read, positioned and written without a crash, a hang or a read outside the
// image, and keep the layer's promises.  A compressed image (the fuzzer's
// bytes as they are, when they begin with a compressor's magic, or gzipped
// here) read to the end of its data without a failure reads exactly what its
// decompressor's own program makes of it, read as a plain image: a damaged
// compressed stream is never read as a sound tape of other bytes.
//
// Input: byte 0 holds in its low nibble the length k of a script, in bit 4
// the mode (set: open for writing) and in bits 5-7 the format: 0 told from
// the contents, 1-6 a --format (SIMH, AWS, HET with bzip2 or zlib, TPC,
// P7B), 7 the image gzipped and told from its contents; bytes 1..k are the
// script, one tape call per byte; the rest is the image.  After the script
// the tape is read to its end the way the copy engine reads it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <zlib.h>

#include "image_steps.h"
#include "support/read_whole.h"
#include "tape/formats.h"
#include "tape/source.h"
#include "tape/tape_seam.h"

extern char **environ;

using namespace fuzz_image;

namespace {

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

// A tape read whole, in the reads of the copy engine, and no more of them
// than read_to_end() makes.
tape_test::whole_read read_whole(const std::string &path) { return tape_test::read_whole(path, 32768, 4096); }

// The decompressor's own program, on the file at `from` into the file at
// `to`: true when it decompressed it with exit status 0.
bool unpacked_by_program(const char *compression, const std::string &from, const std::string &to) {
  const char *program = std::strcmp(compression, "gzip") == 0    ? "gzip"
                        : std::strcmp(compression, "bzip2") == 0 ? "bzip2"
                        : std::strcmp(compression, "xz") == 0    ? "xz"
                                                                 : "zstd";
  posix_spawn_file_actions_t fa;
  if (posix_spawn_file_actions_init(&fa) != 0 ||
      posix_spawn_file_actions_addopen(&fa, 0, from.c_str(), O_RDONLY, 0) != 0 ||
      posix_spawn_file_actions_addopen(&fa, 1, to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600) != 0 ||
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0) != 0)
    abort();
  char d[] = "-dc", q[] = "-q";
  char *argv[] = {const_cast<char *>(program), d, q, nullptr};
  pid_t pid = 0;
  const int e = posix_spawnp(&pid, program, &fa, nullptr, argv, environ);
  (void)posix_spawn_file_actions_destroy(&fa);  // only memory
  if (e != 0) {
    std::fprintf(stderr, "%s cannot be run: %s\n", program, std::strerror(e));
    abort();
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0)
    if (errno != EINTR) abort();
  if (WIFEXITED(st) && WEXITSTATUS(st) == 127) {
    std::fprintf(stderr, "%s is not installed\n", program);
    abort();
  }
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// A compressed image read to the end of its data reads as its plain image
// does: that which its decompressor's program makes of it, or (packed here)
// the bytes that were packed.
void check_compressed(const uint8_t *plain, size_t plain_size) {
  unsigned char head[8];
  const std::string &path = image_path();
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) abort();
  const ssize_t n = ::pread(fd, head, sizeof head, 0);
  (void)::close(fd);  // only read
  const char *compression = compression_magic(head, n > 0 ? static_cast<size_t>(n) : 0);
  if (!compression) return;
  const tape_test::whole_read packed = read_whole(path);
  if (!packed.complete) return;  // damage, refused or cut short: never read as sound
  static const std::string plain_path = path + ".plain.tap";
  if (plain) {
    if (!put_image(plain, plain_size, plain_path)) abort();
  } else if (!unpacked_by_program(compression, path, plain_path)) {
    std::fprintf(stderr, "the %s image reads to its end, but %s refuses it\n", compression, compression);
    abort();
  }
  fd = ::open(plain_path.c_str(), O_RDONLY);
  if (fd < 0) abort();
  struct stat sb {};
  const bool nested = ::fstat(fd, &sb) == 0 && (::pread(fd, head, sizeof head, 0) > 0 && compression_magic(head, 8));
  (void)::close(fd);  // only read
  // Compressed once more inside, or larger than a reading here takes: not
  // for this comparison.
  if (!nested && sb.st_size <= (16 << 20)) {
    const tape_test::whole_read unpacked = read_whole(plain_path);
    if (!unpacked.complete || unpacked.content != packed.content) {
      std::fprintf(stderr, "the %s image reads otherwise than its plain image (%s)\n", compression,
                   unpacked.complete ? "other blocks" : "which does not read to its end");
      abort();
    }
  }
  if (unlink(plain_path.c_str()) != 0) abort();
}

}  // namespace

// A small read-ahead window, so that short inputs already meet records that
// straddle it and records too large for it; a decompressor's window kept
// below the allocation limit of the fuzzing runs.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (tape_image_window(64) != 0 || tape_decoder_memory(32 << 20) != 0) abort();
  return 0;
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
  const uint8_t *plain = nullptr;
  size_t plain_size = 0;
  std::vector<uint8_t> packed;
  if (format == 7 && image_size > 0) {
    plain = image;
    plain_size = image_size;
    packed = gzipped(image, image_size);
    image = packed.data();
    image_size = packed.size();
  }
  if (!put_image(image, image_size)) abort();
  if (!writing) check_compressed(plain, plain_size);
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
  read_to_end(fd);
  if (tape_close(fd) != 0) abort();
  return 0;
}
