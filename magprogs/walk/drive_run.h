// A drive under a walk, as every program on the walker treats it: switched
// to variable blocks for the run (unless the program keeps its mode), its
// identity and counters read at the open, its alarming TapeAlert flags said
// at the marks where the walk reads them (walk_opts::tag, walk.h), and what
// it counted said after the close.  Images have none of it: each call does
// nothing for one.
//
//   int fd = tape_open(path, O_RDONLY);
//   if (walk_drive_open(fd, "reelmap:", path, fixed_block) < 0) ...  // refused: said
//   opts.tag = "reelmap:"; opts.name = path;
//   ... walk_start(w, fd, opts); while (walk_next(w, ev)) ...
//   tape_close(fd);
//   drive_facts f;
//   if (walk_drive_closed("reelmap:", path, &f)) ... f for the JSON, the page
#pragma once

#include "tape/drive.h"
#include "walk/walk.h"

// At the open of a drive for reading: switched to variable blocks unless
// fixed_block (said when it was set to fixed blocks), its facts read, an
// alarming flag it holds already said.  Returns 0; -1 after the reason
// when the drive refused the switch (the tape still open).
int walk_drive_open(int fd, const char *tag, const char *path, bool fixed_block);

// After the close of the drive opened as path: what its counters show,
// said, and its facts in *f.  False when path was no drive (or its facts
// were not read).
bool walk_drive_closed(const char *tag, const char *path, drive_facts *f);
