// The numbers on the command lines of the suite's own programs (reelmap,
// reelbag, reelcmp, reelcat, reelrescue), read in one place: a whole decimal
// argument within its range, or a usage error.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdlib>

#include "tape/limits.h"  // max_blksize: the largest block the tools accept
#include "tape/retry.h"  // most_rereads

// s as a whole decimal number from lo to hi: 0, or -1 when it is anything
// else (trailing text, out of range, no digits).
inline int number_arg(const char *s, long long lo, long long hi, long long &v) {
  char *end = nullptr;
  errno = 0;
  v = std::strtoll(s, &end, 10);
  return errno != 0 || end == s || *end != '\0' || v < lo || v > hi ? -1 : 0;
}

// -b SIZE: 1 to max_blksize, 0 for max_blksize.
inline int read_size_arg(const char *s, size_t &size) {
  long long v = 0;
  if (number_arg(s, 0, max_blksize, v) < 0) return -1;
  size = v == 0 ? static_cast<size_t>(max_blksize) : static_cast<size_t>(v);
  return 0;
}

// -r N: 0 to most_rereads.
inline int rereads_arg(const char *s, int &n) {
  long long v = 0;
  if (number_arg(s, 0, most_rereads, v) < 0) return -1;
  n = static_cast<int>(v);
  return 0;
}
