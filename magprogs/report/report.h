// The capture report: one self-contained HTML page that draws a tape from
// its map (walk/map.h) as a strip, file by file, with the bad blocks where
// they are, and lists its files, its source and the tool that read it.
//
// The page holds inline SVG and CSS only: no script, no font, no image and
// no link to anything outside it, so that it reads the same in any browser,
// offline and printed.  The same map and extras give the same bytes, but for
// the date line.
//
//   tape_map m; map_builder mb(m, w);
//   report_extras x;
//   while (walk_next(w, ev)) { mb.add(ev); report_note(x, ev); }
//   x.tool = "reelmap"; x.version = ...; x.date = ...;
//   std::string page = report_html(m, x);
//   if (report_write(path, page) < 0) ...  // errno
//
// The strip is drawn in columns (CSS pixels at the page's own size): each
// file takes at least report_least_file of them and a share of the rest in
// proportion to its length, with one column between files for the mark; a
// tape of a million blocks is drawn from the columns' bins, never one
// element per block, so that its page stays small.  A file's length is the
// bytes of its good blocks and, for each bad block, the bytes recovered
// from it or, when none were, the mean good block of the file (of the tape,
// for a file of bad blocks only): a bad block takes about as much tape as
// its neighbours, and a long bad stretch shows as long.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tape/drive.h"
#include "walk/map.h"
#include "walk/walk.h"

// A block of the tape: its file, and the block of that file (good and bad
// blocks counted from 0 at the file's first block, as the walk counts them).
struct report_block {
  int64_t file = 0;
  int64_t block = 0;
};

// The labels' name and kind of a data set, shown beside its file.
struct report_label {
  int64_t file = 0;
  std::string name;  // "PAYROLL.MASTER"
  std::string kind;  // "fixed blocked, 80-byte records"
};

// What the page shows beyond the map.
struct report_extras {
  std::string source;   // where the data came from (a drive, an image), when not the map's name
  std::string tool;     // the program that made the page: "reelmap"
  std::string version;  // its version
  std::string date;     // when: the one line that differs between two pages of the same tape
  // Blocks that read only after re-reads (a walk's reread events with
  // read_ok), in any order.
  std::vector<report_block> reread;
  // The blocks of reread are those a rescue recovered from another reading
  // of the reel (reelrescue's page of OUT): the same amber marks, named so.
  bool recovered = false;
  // Where files were cut short after a long bad stretch (a walk's skipped
  // events): the rest of the file from that block was spaced over.
  std::vector<report_block> cut_short;
  // Data set names and kinds, by file, in any order.
  std::vector<report_label> labels;
  // Further lines of the source's description, shown in order after the
  // map's own: the drive's identity, its counters, what a rescue changed.
  std::vector<std::pair<std::string, std::string>> facts;
};

// Notes in x what a walk event tells of the tape that its map keeps no
// trace of: a block read only after re-reads, a file cut short.  Called
// with each event of the walk, beside map_builder::add().
void report_note(report_extras &x, const walk_event &ev);

// The lines of the source that tell what the drive said of itself and what
// its counters show over the run (its facts after the close), added to
// x.facts: its identity, density, compression, block limits and mode, the
// counters that moved on each log page (or "unsupported"), st's statistics
// and recovered errors, the TapeAlert flags raised, what the drive refused.
void report_drive(report_extras &x, const drive_facts &f);

// Columns of the strip for a tape of up to report_wide_files files; more
// files widen it (the page then scales it down to fit).
inline constexpr int report_columns = 960;
inline constexpr int report_least_file = 2;  // the fewest columns of a file, however small
inline constexpr int report_wide_files = report_columns / (report_least_file + 1);

// One file of the strip: the columns [x0, x1) it takes.
struct strip_file {
  int64_t number = 0;
  int x0 = 0, x1 = 0;
};

// A mark on the strip: bad blocks (or blocks read after re-reads) in a row
// or in the same columns, the first of them, how many, and the columns
// [x0, x1) they cover.  Marks of one kind never share a column.
struct strip_mark {
  int64_t file = 0;
  int64_t block = 0;      // the first block of the mark, in its file
  int64_t last = 0;       // the last: block + count - 1 when they are in a row
  int64_t count = 0;      // its blocks
  int64_t byte = 0;       // the file's good bytes before the first: where its data is missing in the disc file
  int64_t recovered = 0;  // bad: bytes recovered from them, where an image recorded some
  int x0 = 0, x1 = 0;
};

// Where everything stands on the strip.
struct strip_layout {
  int columns = report_columns;    // of the files, from 0
  std::vector<strip_file> files;   // in tape order
  std::vector<strip_mark> bad;     // in tape order
  std::vector<strip_mark> reread;  // in tape order
  int stop = -1;                   // the column of the mark where reeldump and reelcopy stop without -E; -1: none
};

// The layout of the strip of map m.
strip_layout report_layout(const tape_map &m, const report_extras &x);

// The page of map m.
std::string report_html(const tape_map &m, const report_extras &x);

// Now, as the page's date line gives it: "2026-12-19 20:26:17 UTC".
std::string report_date_now();

// Writes the page to path (created or truncated).  Returns 0, or -1 with
// errno set.
int report_write(const char *path, const std::string &page);
