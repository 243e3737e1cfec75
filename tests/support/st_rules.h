// The rules the tape layer keeps on a damaged tape in a real drive, checked
// on the fake driver: a tape is read through the layer as the copy engine
// reads it, and what the engine got and how the tape moved are held against
// the same tape read as an image holding bad records.
//
// The rules:
// - every readable block reaches the engine once, in tape order, and every
//   read gives what the same read gives on the image (a block, a mark, the
//   end, a bad block), with the same status at every mark;
// - the tape is never rewound and never moved back over a block the engine
//   has been given, except by a probe of one object that the next motion
//   undoes;
// - one read of the engine costs at most 3 tape operations beyond its own;
// - the run ends: at two marks in a row, or at the 11th failed read in a row;
// - at two marks in a row the run looks ahead as the engine does: the probe
//   reads nothing, moves the tape at most one object and back, and leaves
//   it where it stood; with -E (`whole`) the run goes on past the marks
//   unless the end of the data follows them, and what the probe saw must be
//   what follows on the image.  A driver that does not know its file number
//   cannot tell a mark just crossed by the probe from an unreadable stretch
//   in front of it, so -E is held against the image with the file known.
// The engine reads start wherever the tape stands, with the driver's
// counters known or not.  An unreadable stretch stays in front of the tape,
// and so does a block longer than the read: both fail every read there.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace fst {

struct reading {
  std::string got;                  // what the reads gave, as reference() writes it
  std::string expected;             // the same, for the tape as an image
  std::vector<std::string> broken;  // the rules the run broke; none: empty
  int reads = 0;                    // reads of the engine
  int most_extra = 0;               // the most tape operations one read issued beyond its own
  int most_status = 0;              // the most status queries one read issued
};

// Loads the tape of a description (tapebuild.h) into a fake drive, places it
// before object `at` with the driver's file and block numbers known or not,
// and reads it through the layer as the engine does, read_size bytes a read.
reading read_through(std::string_view desc, size_t at, bool file_known, bool block_known, size_t read_size = 32768,
                     bool whole = false);

}  // namespace fst
