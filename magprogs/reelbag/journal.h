// The journal of a capture: what a capture that is cut off (a signal, a
// power cut, a full disc) needs to go on where it stopped, written in the
// partial bag at its start and again at every file mark.
//
// It is small and of a fixed size whatever the tape (the files' own block
// counts and digests are made again from the bag's image when it resumes,
// never taken from here): the capture as it was asked for, the source as it
// was when the capture began, and where the last whole tape file ends.  It
// is written to capture.journal.new, put on the disc, and renamed over
// capture.journal, so that a crash at any byte leaves either the old one or
// the new one whole.  A complete bag has none.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "reelbag/capture.h"

namespace capture {

inline constexpr const char *journal_name = "capture.journal";

// One resumption of the capture: when, and at which tape file it went on.
struct resumption {
  time_t when = 0;
  int64_t file = 0;
};

struct journal {
  // The capture as it was asked for: every option that shapes the bag.
  std::string tape, command;
  shaping shape;
  // The source when the capture began.  An image's size and modification
  // time, in nanoseconds, tell that it is still the file that was read.
  std::string source_kind;  // "image", "pipe", "device"
  int64_t source_size = -1, source_mtime = -1;
  std::string density, block_size;  // a drive's status, "" when it gave none
  int64_t start_file = 0, start_block = 0;
  time_t start = 0;
  std::vector<resumption> resumed;
  // Where the last whole tape file ends: the map's files, data/tape.tap's
  // bytes up to and with its mark, and the totals of the map and the walk
  // there.
  int64_t whole_files = 0, image_bytes = 0;
  int64_t blocks = 0, bytes = 0, bad = 0;
  int64_t marks = 0, stops = 0;  // the walk's file marks read and stop points met
  int failed_in_row = 0;         // failed reads since the last good block, which a mark does not end
  std::vector<int64_t> cut_files;  // files cut short by --skip-bad-stretch
  bool stop_met = false, stop_failed_between = false;
  int64_t stop_after_file = -1;
};

// The text of a journal: one line of JSON, its names as bag-info.txt writes
// values (bytes that are no UTF-8 percent-encoded).
std::string journal_text(const journal &j);

// Reads a journal's text: 0, or -1 with the reason in why (not JSON, a field
// missing, of the wrong type or out of its range).
int parse_journal(const std::string &text, journal &j, std::string &why);

// Writes j into the partial bag dir, through capture.journal.new: 0, or -1
// with errno set.
int write_journal(const std::string &dir, const journal &j);

}  // namespace capture
