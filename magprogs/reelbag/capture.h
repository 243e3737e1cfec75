// The capture of a tape into a bag.
#pragma once

#include "tape/limits.h"  // max_blksize: the default read size
#include "tape/retry.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace capture {

// Exit statuses of a capture.
enum : int {
  S_OK = 0,       // the bag is complete, the tape read to the end of its data
  S_USAGE = 1,    // usage, a tape that cannot be opened, BAG there already: nothing written
  S_BAD = 2,      // the bag is complete; the tape holds bad blocks
  S_STOPPED = 3,  // the bag is complete; the reading stopped before the end of the data
  S_NO_BAG = 4,   // the capture failed or was interrupted: no bag, the partial one is left
};

// The options of a capture that shape its bag: a capture that goes on has
// those it began with.
struct shaping {
  bool files = false;        // every tape file as a disc file in data/ too
  bool keep_source = false;  // the source file itself in data/ too, as it was received
  size_t read_size = max_blksize;                         // -b
  retry_policy retry;                                     // -r, --skip-bad-stretch
  std::vector<std::pair<std::string, std::string>> info;  // --info fields, in order
};

struct request {
  const char *tape = nullptr;
  std::string bag;  // without trailing slashes
  shaping shape;
  bool threads = true;
  std::string command;  // the command line, for the log
};

// The names inside a bag.
inline constexpr const char *image_name = "data/tape.tap";
inline constexpr const char *map_name = "tape-map.json";
inline constexpr const char *log_name = "capture.log";
// With --keep-source, the source in the payload: data/source, then the
// extensions of its format and compression (data/source.het.gz).
inline constexpr const char *source_name = "data/source";

// What is read ahead in a tape that is an image, at each system call, by a
// capture and by the check of a bag's image: a block larger than it is read
// straight into the walk's buffer.
inline constexpr size_t tape_window = 256 << 10;

// Captures rq.tape into rq.bag; returns the exit status.
int run(const request &rq);

// A capture that was cut off, gone on with where it stopped: the tape and
// the options are those its journal holds.
struct resume_request {
  std::string bag;  // BAG (or BAG.partial), without trailing slashes
  bool threads = true;
  std::string command;  // the command line, for the log
};

// Goes on with the capture of BAG.partial; returns the exit status, as
// run() does, or S_USAGE with nothing changed when it cannot go on.
int resume(const resume_request &rr);

}  // namespace capture
