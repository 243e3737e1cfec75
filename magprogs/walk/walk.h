// The walk of a tape: the one way the suite's own programs (reelmap, reelbag,
// reelcmp, reelrescue) read a tape, from where it stands, forward only, block
// by block through the tape layer.
//
// A walk gives events: good blocks, bad blocks passed, the re-reads of a bad
// block on a drive, the file marks that end files, the point where reeldump
// and reelcopy stop without -E, the files spaced over after a long bad
// stretch, and at last the end, which says how the walk ended.  It applies
// the retry policy of tape/retry.h and decides the end of the recorded data:
//   - a read of 0 at a file mark ends the file; MTFSF 1 then passes the mark;
//   - two marks in a row (or marks with only failed reads between them) end
//     the data when nothing follows them (tape_look_ahead); when something
//     does, they are where reeldump and reelcopy stop without -E (a stop
//     point), the second mark ends an empty file, and the walk goes on;
//   - the end of the data (an image's end or end-of-medium word, a drive's
//     blank tape) ends it;
//   - errors_survived failed reads in a row are read over, the next one ends
//     the walk (or, with skip_bad_stretch, spaces to the next file);
//   - damage, a block longer than the read, a read that fails otherwise and
//     a mark that cannot be passed end it where they are met;
//   - on a drive, the TapeAlert flags are read at every file mark (in the
//     mark's file_end event; an alarming one is said on standard error at
//     once, when the walk has a tag), and with stop_on_alert an alarming
//     one ends the walk there, the tape standing after the mark.
//
//   walker w;
//   if (walk_start(w, fd, opts) < 0) ...;      // not a tape: errno
//   walk_event ev;
//   while (walk_next(w, ev)) { ... }           // the last event is `end`
//   ... w.end says how the walk ended
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "lib/progress.h"
#include "tape/retry.h"
#include "tape/tape.h"

// What a walk reads for each good block.
enum walk_reading_t : int {
  walk_bytes,   // each block's bytes, in the event (tape_read)
  walk_sizes,   // each block's size, not its bytes (tape_pass)
  walk_counts,  // good blocks in runs, their bytes summed (tape_pass_blocks)
  walk_runs,    // good blocks in runs of one size, each block's size told (tape_pass_runs)
};

struct walk_opts {
  size_t read_size = 1 << 20;  // bytes asked for by each read; a longer block ends the walk
  walk_reading_t reading = walk_sizes;
  retry_policy retry;
  // On an image, every bad record is walked, however many come in a row: a
  // capture's bad records are what it holds (reelrescue).  A drive keeps
  // the limit.
  bool every_bad_record = false;
  // A drive's alarming TapeAlert flag (media, read failure, clean now,
  // hardware) read at a file mark ends the walk after that mark, so that a
  // failing drive stops wearing the reel.
  bool stop_on_alert = false;
  // What the walk says on standard error of a drive (its alarming flags, a
  // stop at one): "TAG NAME: ..."; nothing without a tag.
  const char *tag = nullptr;   // "reelmap:"
  const char *name = nullptr;  // the tape as the user named it
};

// How a walk ended.
struct walk_ending {
  enum kind_t : int {
    marks,     // two file marks in a row, and nothing after them
    end,       // the end of the recorded data
    eom,       // an image's end-of-medium word
    damage,    // an image where no object can be made out
    too_long,  // a block larger than the read size; the tape stays before it
    failed,    // a read failed otherwise
    position,  // a file mark could not be passed
    errors,    // errors_survived + 1 failed reads in a row, where the copying tools end too
    alert,     // stop_on_alert: the drive raised an alarming TapeAlert flag at the mark just passed
  } kind = end;
  int64_t file = 0;         // the file being read when it ended
  int64_t block = 0;        // the block of that file it ended before
  bool after_mark = false;  // end, eom: a file mark came right before, with nothing after it
  int64_t offset = -1;      // damage: where on the image
  int64_t size = -1;        // damage: the image's size; too_long: the block's, -1 not known
  int64_t cut = -1;         // damage: the length that leaves the image whole, -1 not known
  int error = 0;            // failed, position: errno
  uint64_t alerts = 0;      // alert: the flags raised at that mark (bit n - 1 for flag n)
};

// True when the walk read to the end of the recorded data.
inline bool walk_complete(const walk_ending &e) {
  return e.kind == walk_ending::marks || e.kind == walk_ending::end || e.kind == walk_ending::eom;
}

// How a walk ended, in words: "two file marks", "the end of the data after
// a file mark", "damage at byte 812 of 819".  A listing says no file and
// names the read size a block was longer than; a comparison and a rescue
// name the file the walk stopped in, each in its own sentence.
enum class ending_for { listing, comparison, rescue };
std::string walk_ending_text(const walk_ending &e, ending_for in, size_t read_size = 0);

struct walk_event {
  enum kind_t : int {
    block,       // good blocks: `count` of them, `length` bytes in all, each of `size` bytes when all are of one size
                 // (one, and its bytes in data, unless walk_counts or walk_runs)
    bad,         // a bad block passed: `length` bytes recovered (in data when `recovered`), -1 not known
    reread,      // a bad block on a drive was read again `tries` times; `read_ok`: the last try read it
    file_end,    // a file mark ended file `fileno`, which held `blkno` blocks
    stop_point,  // the second of two marks, which ends file `fileno`: reeldump and reelcopy stop here without -E
    skipped,     // a long bad stretch: the rest of file `fileno` from block `blkno` was spaced over
    end,         // the walk is over: walker::end says how
  } kind = end;
  int64_t fileno = 0;  // the tape file
  int64_t blkno = 0;   // the (first) block of it the event is about (good and bad blocks count)
  int64_t count = 0;   // block: the blocks
  int64_t length = 0;
  int64_t size = -1;                    // block: the bytes of each of the blocks, -1 when they differ (walk_counts)
  const unsigned char *data = nullptr;  // block, bad: valid until the next walk_next()
  bool recovered = false;               // bad: data holds the `length` bytes an image recorded for it
  int tries = 0;                        // reread
  bool read_ok = false;                 // reread
  bool failed_between = false;          // stop_point: the marks had failed reads between them, not nothing
  uint64_t alerts = 0;                  // file_end on a drive: the TapeAlert flags read at the mark (bit n - 1 for flag n)
};

struct walker {
  int fd = -1;
  walk_opts opts;
  std::unique_ptr<unsigned char[]> buf;  // read_size bytes
  int64_t start_file = 0;                // where the walk began, as the tape's status told it
  int64_t start_block = 0;
  int64_t file = 0;   // where the tape stands: the file,
  int64_t block = 0;  // and the blocks (good and bad) of it passed
  int64_t marks = 0;  // file marks read
  int64_t stops = 0;  // stop points met
  walk_ending end;    // how the walk ended, once the end event is given
  // The state of the walk.
  int n_err = 0;              // failed reads since the last good block; a mark does not reset it
  bool passed_mark = false;   // the current file began at a mark passed in this walk
  int64_t good_in_file = 0;   // good blocks of the current file
  bool over = false;          // the end event has been given
  walk_event *out = nullptr;  // during a step: the caller's event, which takes the step's first
  walk_event pending[5];      // the step's further events, from [1] on, waiting to be given in order
  int n_pending = 0, next_pending = 0;
};

// Starts a walk of the tape on fd from where it stands.  Returns 0, or -1
// with errno set when fd answers no status request (no tape) or refuses the
// re-reads asked for.
int walk_start(walker &w, int fd, const walk_opts &opts);

// The next event: true while there is one; the last is `end`, after which it
// returns false.
bool walk_next(walker &w, walk_event &ev);

// Why a tape cannot be walked, in words: for one that tape_open() refused
// (opened false) the refusal of a path that is no tape (a socket) or the
// errno; for one that answers no status request, what the path is (a
// directory) or the errno.
std::string walk_why_not(const char *path, bool opened, int err);

// The same on standard error after tag ("reelcmp:"), with the tape layer's
// own reason of a refused open first (what the contents looked like, a FIFO
// nothing was written into): "TAG cannot open PATH: WHY" or "TAG PATH: not
// a tape: WHY".
void walk_refusal(const char *tag, const char *path, bool opened, int err);

// The status line of a walk (lib/progress.h): c counted on by the event,
// a bad block as a block of the tape, and noted; the offset in the image on
// fd when the line wants it.
void walk_progress(progress_counts &c, const walk_event &ev, int fd);

// Whether every event of the last step has been given: the walk stands
// between two reads, where walk_space_file() may be called.
inline bool walk_between_steps(const walker &w) { return w.next_pending >= w.n_pending; }

// Spaces over the rest of the current file and the mark that ends it
// (MTFSF 1), reading none of it, between two steps: 1 when the tape then
// stands at the start of the next file, which the walk reads on from; 0 when
// the recorded data ended inside the file, and the next read meets its end;
// -1 with errno set when the spacing failed.  A walk that is over stays over.
int walk_space_file(walker &w);
