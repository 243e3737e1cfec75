/*
 * Reads a tape through the tape layer into one string: a block as its length, a colon and its
 * bytes, a mark as FM, a bad block as BAD, until the end, a failure or the limit on reads.
 */
#include "support/read_whole.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "tape/formats.h"
#include "tape/tape.h"

namespace tape_test {

whole_read read_whole(const std::string &path, size_t read_size, int most_reads) {
  whole_read w;
  int fd = tape_open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    const char *why = tape_reason();
    w.why = why ? why : std::strerror(errno);
    return w;
  }
  const std::unique_ptr<unsigned char[]> buf(new unsigned char[read_size]);  // not cleared: a read fills it
  for (int i = 0; i < most_reads; ++i) {
    const ssize_t r = tape_read(fd, buf.get(), read_size);
    tape_met met;
    if (tape_last(fd, &met) != 0) met.kind = tape_met::failed;
    if (r > 0) {
      w.content += std::to_string(r) + ":";
      w.content.append(reinterpret_cast<const char *>(buf.get()), static_cast<size_t>(r));
    } else if (r == 0 && met.kind == tape_met::mark) {
      w.content += "FM ";
      // Steps over the mark before the next read; if that fails, the loop ends without setting
      // complete.
      if (tape_op(fd, MTFSF, 1) != 0) break;
    } else if (r == 0) {
      w.complete = true;
      break;
    } else if (met.kind == tape_met::bad) {
      w.content += "BAD ";
    } else {
      const char *why = tape_reason();
      w.why = why ? why : std::strerror(errno);
      break;
    }
  }
  // A close error is kept only when no earlier reason was recorded.
  if (tape_close(fd) != 0 && w.why.empty()) w.why = std::strerror(errno);
  return w;
}

}  // namespace tape_test
