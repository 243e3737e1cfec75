// The status line of a long run: where it is and how fast it goes.
//
// When standard error is a terminal, one line, redrawn in place a few times
// a second and cleared before anything else is printed; on anything else
// nothing, unless asked for: SIGUSR1 (and SIGINFO, Ctrl-T, where the system
// has it) prints the same line once, with a newline, wherever standard error
// goes, as dd does.  The line is for people: scripts read the report.
#pragma once

#include <cstdint>

// Where a run stands, in counts that do not wrap.
struct progress_counts {
  int64_t file = 0;          // the tape file being read
  uint64_t file_blocks = 0;  // blocks read in it
  uint64_t file_bytes = 0;
  uint64_t blocks = 0;  // blocks read in the run
  uint64_t bytes = 0;
};

// Once, first thing in main: tag is the word in front of the line
// ("reeldump:"); the clock of the rate starts here.  Catches SIGUSR1 (and
// SIGINFO), restarting the system calls they interrupt, unless the process
// was started with them ignored.  Returns 0, or -1 with errno set.
int progress_setup(const char *tag);

// Whether the line is due: asked for by a signal, or on a terminal when it
// was last drawn long enough ago.  Costs a load and a read of a coarse clock.
bool progress_due();

// Draws the line (progress_due() said so).
void progress_show(const progress_counts &c);

// Erases the line from the terminal, if it is drawn, so that the next line
// printed starts at the left edge of an empty line.  Costs nothing otherwise.
void progress_clear();
