// The status line of a long run: where it is and how fast it goes.
//
// When standard error is a terminal, one line, redrawn in place a few times
// a second and cleared before anything else is printed; on anything else
// nothing, unless asked for: SIGUSR1 (and SIGINFO, Ctrl-T, where the system
// has it) prints the same line once, with a newline, wherever standard error
// goes, as dd does.  The line is for people: scripts read the report.
//
// A thread of its own draws the line and takes the signal, so that it is
// answered at once also while the program's thread waits in a read (a
// stalled pipe, a drive that searches): that read is never interrupted.  The
// program's thread only notes its counts as it goes, for the line.
#pragma once

#include <signal.h>

#include <cstdint>

// Where a run stands, in counts that do not wrap.
struct progress_counts {
  int64_t file = 0;          // the tape file being read
  uint64_t file_blocks = 0;  // blocks of it passed (bad ones included)
  uint64_t file_bytes = 0;
  uint64_t blocks = 0;  // blocks passed in the run
  uint64_t bytes = 0;
  // Where the reading stands in an input of known size (progress_size), in
  // bytes from its start (progress_image_offset); -1 leaves the last one
  // noted.
  int64_t offset = -1;
};

// Once, first thing in main, before any other thread: tag is the word in
// front of the line ("reeldump:"); the clock of the rate starts here.  Takes
// SIGUSR1 (and SIGINFO) on the line's thread, unless the process was started
// with them ignored.  Returns 0, or -1 with errno set.
int progress_setup(const char *tag);

// The size in bytes of the input whose offset the counts give (an image
// file), so that the line gives the part read and the time left; 0 or less:
// not known (a drive, a pipe, a compressed image).
void progress_size(int64_t bytes);

// For an image file read through the tape layer on fd: its size, 0 when it
// has none to tell (a drive, a pipe, a compressed image); and where the last
// read stands in it, -1 when not known.
int64_t progress_image_size(int fd);
int64_t progress_image_offset(int fd);

// The counts as they stand, at every step: a few stores, no system call.
void progress_note(const progress_counts &c);

// Whether the offset is to be noted again (ten times a second): the caller
// fills progress_counts::offset only then, since telling it costs more than
// the rest of a note.
bool progress_due();

// Erases the line from the terminal, if it is drawn, and keeps it off until
// the program's thread has noted its counts again (or has waited a second in
// a read), so that the next line printed starts at the left edge of an
// empty line.  Costs a lock when nothing is drawn.
void progress_clear();

// The run is over: the line is erased and never drawn again.  Also done at
// exit().
void progress_end();

// For a run that stops at a termination signal only between two reads
// (reelbag): while the program's thread waits in a read (a progress_read
// lives), the line's thread calls stop(ctx) once *flag has been set for a
// third of a second, so that the run stops within a second even when the
// read never returns.  stop must end the process (_exit) and may use
// anything the program's thread uses outside its reads: the program's
// thread holds a lock from this call on that only its reads let go of.
void progress_stop_when(volatile sig_atomic_t *flag, void (*stop)(void *ctx), void *ctx);

// Around a read that may wait (see progress_stop_when); nothing otherwise.
class progress_read {
 public:
  progress_read();
  ~progress_read();
  progress_read(const progress_read &) = delete;
  progress_read &operator=(const progress_read &) = delete;
};
