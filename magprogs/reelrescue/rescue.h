// The rescue of a reel's bad blocks, as reelrescue runs it.
#pragma once

#include <cstddef>

// The exit statuses of a rescue: status_ok, OUT written with no bad block
// left; status_bad, with bad blocks left; status_usage and status_stopped
// (IMAGE cannot be read whole), no OUT.
#include "lib/status.h"
#include "tape/limits.h"  // max_blksize: the largest block the tools accept
#include "walk/walk.h"

// The most passes of a reel --max-passes takes: as many as -r takes tries.
inline constexpr int most_passes = 1000;

struct rescue_opts {
  int rereads = 0;                 // -r: tries at each bad block on a drive, over the whole rescue
  int max_passes = 1;              // --max-passes: passes of the reel over the whole rescue
  size_t read_size = max_blksize;  // -b
  const char *out = nullptr;       // -o
  bool resume = false;             // --resume: go on with the rescue of out that was cut off
  bool fixed_block = false;        // --fixed-block: a drive read in the block-size mode it is set to
  const char *html = nullptr;      // --html: the page of OUT, or nullptr
};

// Writes o.out from the capture at image and the reel at tape (opened here,
// or already open on tape_fd when that is not -1, and closed before it
// returns either way), prints the table of IMAGE's bad blocks, and returns
// the exit status.  Reasons go to standard error.
int rescue_run(const char *image, const char *tape, int tape_fd, const rescue_opts &o);

// Whether two good blocks (walk events with their bytes) that two captures
// read at the same place differ: in their length or in their bytes.
bool rescue_conflict(const walk_event &a, const walk_event &b);
