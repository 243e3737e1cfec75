// What the fuzz targets of the image formats share (image_steps.h).
#include "image_steps.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <vector>

#include "tape/tape.h"

namespace fuzz_image {

namespace {

// The order matters to step(), which indexes with arg modulo 12: reads (arg 0 to 15) reach every
// size, passes (16 to 23) only 4 to 32768, and runs of blocks (24 to 31) only 0 to 31.
constexpr size_t sizes[] = {0, 1, 2, 3, 4, 7, 8, 31, 64, 100, 800, 32768};

}  // namespace

const std::string &image_path() {
  // Built once, on the first call; the process id keeps fuzzers running side by side off each
  // other's image.
  static const std::string path = [] {
    const char *dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/image_fuzz-" + std::to_string(getpid()) + ".tap";
  }();
  return path;
}

bool put_image(const uint8_t *data, size_t size) { return put_image(data, size, image_path()); }

bool put_image(const uint8_t *data, size_t size, const std::string &path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  // A write may take only part of the bytes, so the loop goes on from done; a return of 0 counts
  // as failure, or it could spin forever.
  for (size_t done = 0; ok && done < size;) {
    ssize_t r = ::write(fd, data + done, size - done);
    ok = r > 0;
    if (ok) done += static_cast<size_t>(r);
  }
  // close() stands first so that the descriptor is released even after a failed write.
  return ::close(fd) == 0 && ok;
}

struct mtget where(int fd) {
  struct mtget st {};
  if (tape_ioctl(fd, MTIOCGET, &st) != 0) abort();
  if (st.mt_fileno < 0 || st.mt_blkno < 0) abort();
  return st;
}

ssize_t read_block(int fd, size_t n, bool pass) {
  const std::unique_ptr<unsigned char[]> buf(new unsigned char[n ? n : 1]);  // not cleared: no time lost on it
  ssize_t r = pass ? tape_pass(fd, buf.get(), n) : tape_read(fd, buf.get(), n);
  // The cast keeps the comparison signed; against an unsigned n, a return of -1 would look larger
  // than the buffer.
  if (r > static_cast<ssize_t>(n) || r < -1) abort();
  return r;
}

void step(int fd, uint8_t b, bool writing) {
  // The low three bits choose the call and the high five give arg, 0 to 31. So 200 is case 0 with
  // arg 25: a run of at most 2 blocks, read size 1.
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
      // Stopping short of most is allowed, but the block number must grow by exactly k within the
      // same file.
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

void read_to_end(int fd) {
  int zeros = 0, failures = 0;
  // Only a read that returns data resets zeros, so marks with just failed reads between them still
  // end the loop. Failures add up over the whole tape.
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
}

}  // namespace fuzz_image
