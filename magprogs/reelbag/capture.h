// The capture of a tape into a bag.
#pragma once

#include "lib/status.h"  // the exit statuses of a capture: status_ok to status_no_bag
#include "tape/limits.h"  // max_blksize: the default read size
#include "tape/retry.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace capture {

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
  bool fixed_block = false;    // a drive read in the block-size mode it is set to
  bool stop_on_alert = false;  // an alarming TapeAlert flag at a mark ends the reading there
  std::string command;  // the command line, for the log
};

// The names inside a bag.
inline constexpr const char *image_name = "data/tape.tap";
inline constexpr const char *map_name = "tape-map.json";
inline constexpr const char *log_name = "capture.log";
inline constexpr const char *page_name = "report.html";  // the capture report's page
inline constexpr const char *drive_name = "drive.json";  // a drive's facts, of a capture from one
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
  bool fixed_block = false, stop_on_alert = false;  // as in request
  std::string command;  // the command line, for the log
};

// Goes on with the capture of BAG.partial; returns the exit status, as
// run() does, or status_usage with nothing changed when it cannot go on.
int resume(const resume_request &rr);

}  // namespace capture
