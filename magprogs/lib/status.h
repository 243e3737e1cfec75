// The exit statuses of the suite's own programs, one vocabulary for all of
// them, as their man pages list them.
#pragma once

// A reading of a tape: reelmap, reelcat, reelrescue and reelbag's capture.
// With several tapes, reelmap ends with the highest.
enum : int {
  status_ok = 0,       // read to the end of the data (reelcat: of the file), all written
  status_usage = 1,    // usage, open and output failures: the run did not start, or its output is lost
  status_bad = 2,      // read and written, but the tape holds bad blocks
  status_stopped = 3,  // the reading could not go on: damage, a block too long, a failed read
  status_no_bag = 4,   // reelbag: the capture failed or was interrupted, no bag made
};

// A comparison, as cmp(1) says it: reelcmp.
enum : int {
  status_same = 0,     // the tapes hold the same
  status_differ = 1,   // they differ
  status_trouble = 2,  // usage, a tape that cannot be opened or read to its end
};

// A check of a bag: reelbag --check.
enum : int {
  status_valid = 0,     // the bag is whole and every digest agrees
  status_invalid = 1,   // a bag, but not a valid one
  status_not_a_bag = 2, // no bag there, or one that cannot be read
};
