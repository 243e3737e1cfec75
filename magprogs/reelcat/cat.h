// One tape file's data, as reelcat writes it: its blocks as they are, its
// records cut as its labels (or the options) say, or its records as lines
// of text in UTF-8.
#pragma once

#include <cstdint>

#include "lib/status.h"  // status_stopped also for blocks that do not fit the record format
#include "reelcat/records.h"
#include "tape/retry.h"

struct cat_opts {
  const char *file = nullptr;  // FILE: a file number, or a data set name
  const char *out = nullptr;   // -o OUT; nullptr: standard output
  bool force = false;          // --force: OUT may exist
  bool raw = false;            // --raw: the blocks' bytes as they are
  bool text = false;           // --text: a line for each record
  const char *code = nullptr;  // --code: the records' code, to UTF-8
  bool strip = false;          // --strip: no trailing blanks on a line
  bool with_bad = false;       // --with-bad: a bad block's recovered bytes too
  bool recfm_given = false;    // --recfm, --lrecl, --blksize over the labels'
  recfm_t recfm = recfm_u;
  int64_t lrecl = -1, blksize = -1;
  retry_policy retry;        // -r
  bool fixed_block = false;  // --fixed-block: a drive is read in the block-size mode it is in
};

// Writes FILE of the tape at `tape` (opened here, or already open on fd
// when that is not -1; closed before it returns either way); returns the
// exit status.  Reasons go to standard error.
int cat_run(const char *tape, int fd, const cat_opts &o);

// Lists the tape's data sets (--list): number, name, record format and
// what each holds.  Returns the exit status.
int cat_list(const char *tape, int fd, const cat_opts &o);
