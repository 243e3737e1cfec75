// A tape read to the end of its data, as the listing programs read it, for
// tests that compare what two tapes read as.
#pragma once

#include <cstddef>
#include <string>

namespace tape_test {

struct whole_read {
  bool complete = false;  // the end of the data was reached
  std::string content;    // each good block's length and bytes, "BAD " a bad block, "FM " a mark
  std::string why;        // else what stopped the reading (or the open)
};

// Reads the tape at path in reads of read_size bytes, at most most_reads of
// them (a tape that needs more is not read whole).
whole_read read_whole(const std::string &path, size_t read_size = 1 << 20, int most_reads = 1 << 20);

}  // namespace tape_test
