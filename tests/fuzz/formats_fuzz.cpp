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

#include "image_steps.h"
#include "tape/formats.h"
#include "tape/tape_seam.h"

using namespace fuzz_image;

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
  read_to_end(fd);
  if (tape_close(fd) != 0) abort();
  return 0;
}
