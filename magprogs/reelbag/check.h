// reelbag --check: a bag validated as a BagIt validator does (bagit.h), and
// the image of one of the suite's own bags walked and compared with the map
// stored beside it.
#pragma once

#include <string>
#include <vector>

#include "reelbag/bagit.h"

namespace check {

struct report {
  bag::check_result verdict = bag::not_a_bag;
  std::vector<std::string> findings;  // each one line of words
  std::vector<std::string> notes;     // said, but no finding: a manifest skipped, a bag checked as a bag only
};

// Checks the bag in dir.
report run(const std::string &dir, bag::resolver how = bag::resolve_auto);

// The image of the bag in dir walked and compared with its map alone, as
// run() compares them: a capture asks it of its partial bag before the tag
// files are written.
report map_only(const std::string &dir);

}  // namespace check
