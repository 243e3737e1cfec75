// The retry policy of every tool that reads a tape: how many failed reads in
// a row a run reads over, how often a bad block on a drive is read again,
// and whether a run that meets a long bad stretch goes on past it.  Written
// once, here, and taken from here by the copy engine and every listing.
#pragma once

// Failed reads in a row that a run reads over: the next one ends it (the
// copy engine's "read error"), unless the stretch is skipped.  A file mark
// does not end the row; a block read does.  On a drive it is also what ends
// a run at an unreadable stretch, which fails every read where it stands.
inline constexpr int errors_survived = 10;

// The most tries at one bad block that -r takes: a count the user can wait
// for.
inline constexpr int most_rereads = 1000;

struct retry_policy {
  int rereads = 0;                // -r N: tries at a bad block on a drive before it counts as a failed read
  bool skip_bad_stretch = false;  // --skip-bad-stretch: past the row of failed reads to the next file
};
