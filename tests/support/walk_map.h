// The map of a tape image as the suite's programs make it, for the tests of
// what is made from a map: the walk from the load point, each event through
// map_builder and report_note.
#pragma once

#include <string>

#include "report/report.h"
#include "walk/map.h"
#include "walk/walk.h"

namespace e2e {

struct walked_map {
  tape_map map;
  report_extras extras;
};

// Walks the image at path with o (its bytes and each file's SHA-256 with
// digest).  Returns false when it cannot be opened or is no tape.
bool map_image(const std::string &path, walked_map &out, walk_opts o = {}, bool digest = false);

// A million blocks of 80 bytes in one file: a bad block in the middle of
// every 10,000 (103 in all, three of them among six blocks in one column
// of the strip), then two marks.
std::string million_blocks();

// The map of the worst million blocks for a page: each block's size
// differs from the one before and every tenth is bad, 1.1 million runs.
tape_map million_runs();

}  // namespace e2e
