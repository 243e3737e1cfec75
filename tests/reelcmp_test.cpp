// reelcmp end to end on pairs of tape images: the first difference of each
// file, the list of -l, the summary, endings with and without --ending, the
// whole recorded data (and --stop-at-marks), and the exit statuses.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/run.h"
#include "support/tapebuild.h"

namespace {

using args_t = std::vector<std::string>;

// A SIMH image from its objects (tests/support/tapebuild.h), so that the
// two sides of a pair hold the same bytes where they are meant to: a record
// of the given bytes, a mark, a bad record, the end-of-medium word.
using obj = std::string;
obj R(const std::string &d) { return tb::record_token(d); }
const obj FM = "FM";
const obj BAD = "BAD";
const obj EOM = "EOM";

std::string image(const std::vector<obj> &objs) {
  std::string desc;
  for (const auto &o : objs) desc += o + " ";
  return tb::build(desc);
}

// n bytes of a pattern that differs from block to block (k).
std::string blk(size_t n, int k) { return tb::pattern(k, n); }

struct pair_case {
  const char *name;
  std::vector<obj> a, b;
  args_t opts;
  std::string out;
  int status;
  std::string err;
};

// reelcmp [OPTS] a.tap b.tap on each pair: its output, status and standard
// error.
void compare_pairs(const std::vector<pair_case> &cases) {
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = e2e::scratch_dir();
    e2e::write_file(dir + "/a.tap", image(c.a));
    e2e::write_file(dir + "/b.tap", image(c.b));
    e2e::run_opts o;
    o.dir = dir;
    args_t args = c.opts;
    args.insert(args.end(), {"a.tap", "b.tap"});
    auto r = e2e::run(e2e::bin("reelcmp"), args, o);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    e2e::remove_dir(dir);
  }
}

TEST(ReelcmpPairs, FirstDifferenceOfEachFileAndTheSummary) {
  const std::string x = blk(800, 0), y = blk(800, 1), z = blk(1000, 2), w = blk(300, 3);
  std::string x1 = x;
  x1[417] ^= 1;
  // clang-format off
  const std::vector<pair_case> cases = {
      {"equal", {R(x), R(y), FM, R(z), FM, FM}, {R(x), R(y), FM, R(z), FM, FM}, {},
       "summary: 0 of 2 files differ, 0 of 3 blocks\n", 0, ""},
      {"one byte changed", {R(x), R(y), FM, R(z), FM, FM}, {R(x1), R(y), FM, R(z), FM, FM}, {},
       "a.tap b.tap differ: file 0, block 0, byte offset 417: sizes 800 and 800\n"
       "summary: 1 of 2 files differ, 1 of 3 blocks\n", 1, ""},
      {"one byte changed, in the second block of a file", {R(y), R(x), FM, FM}, {R(y), R(x1), FM, FM}, {},
       "a.tap b.tap differ: file 0, block 1, byte offset 1217: sizes 800 and 800\n"
       "summary: 1 of 1 files differ, 1 of 2 blocks\n", 1, ""},
      {"a block split in two", {R(z), R(w), FM, FM}, {R(z.substr(0, 600)), R(z.substr(600)), R(w), FM, FM}, {},
       "a.tap b.tap differ: file 0, block 0, byte offset 600: sizes 1000 and 600\n"
       "summary: 1 of 1 files differ, 3 of 3 blocks\n", 1, ""},
      {"a block split in two, every block listed", {R(z), R(w), FM, FM},
       {R(z.substr(0, 600)), R(z.substr(600)), R(w), FM, FM}, {"-l"},
       "0 0 600 1000 600\n"
       "0 1 1000 300 400\n"
       "0 2 1300 mark 300\n"
       "summary: 1 of 1 files differ, 3 of 3 blocks\n", 1, ""},
      {"a mark moved", {R(x), R(y), FM, R(z), FM, FM}, {R(x), FM, R(y), R(z), FM, FM}, {},
       "a.tap b.tap differ: file 0, block 1, byte offset 800: sizes 800 and mark\n"
       "a.tap b.tap differ: file 1, block 0, byte offset 0: sizes 1000 and 800\n"
       "summary: 2 of 2 files differ, 3 of 4 blocks\n", 1, ""},
      {"a bad block on one side", {R(x), R(y), FM, FM}, {R(x), BAD, FM, FM}, {},
       "a.tap b.tap differ: file 0, block 1, byte offset 800: sizes 800 and bad\n"
       "summary: 1 of 1 files differ, 1 of 2 blocks\n", 1, ""},
      {"bad blocks in the same place are alike", {R(x), BAD, FM, FM}, {R(x), BAD, FM, FM}, {},
       "summary: 0 of 1 files differ, 0 of 2 blocks\n", 0, ""},
      {"a file more on one side", {R(x), FM, FM}, {R(x), FM, R(y), FM, FM}, {},
       "a.tap b.tap differ: file 1, block 0, byte offset 0: sizes end and 800\n"
       "summary: 1 of 2 files differ, 1 of 2 blocks\n", 1, ""},
      {"endings differ: the same without --ending", {R(x), FM, R(y), FM, FM}, {R(x), FM, R(y), FM}, {},
       "summary: 0 of 2 files differ, 0 of 2 blocks\n", 0,
       "reelcmp: the data ends differently (two file marks and the end of the data after a file mark): "
       "--ending counts it\n"},
      {"endings differ with --ending", {R(x), FM, R(y), FM, FM}, {R(x), FM, R(y), EOM}, {"--ending"},
       "a.tap b.tap differ: the data ends: two file marks and an end-of-medium marker\n"
       "summary: 0 of 2 files differ, 0 of 2 blocks\n", 1, ""},
      {"two blocks more on the second tape, every block listed: the offsets are the first tape's",
       {R(x), FM, FM}, {R(x), R(y), R(z), FM, FM}, {"-l"},
       "0 1 800 mark 800\n"
       "0 2 800 mark 1000\n"
       "summary: 1 of 1 files differ, 2 of 3 blocks\n", 1, ""},
      {"two blocks more on the first tape, every block listed", {R(x), R(y), R(z), FM, FM}, {R(x), FM, FM}, {"-l"},
       "0 1 800 800 mark\n"
       "0 2 1600 1000 mark\n"
       "summary: 1 of 1 files differ, 2 of 3 blocks\n", 1, ""},
      {"no mark after the last block", {R(x), FM, R(y)}, {R(x), FM, R(y), FM, FM}, {"--ending"},
       "a.tap b.tap differ: the data ends: the end of the data and two file marks\n"
       "summary: 0 of 2 files differ, 0 of 2 blocks\n", 1, ""},
  };
  // clang-format on
  compare_pairs(cases);
}

// Both tapes are read to the end of their recorded data, past two marks in
// a row: a copy that holds less differs.  -E changes nothing;
// --stop-at-marks ends each tape at two marks, as reeldump ends it.
TEST(ReelcmpPairs, TheWholeRecordedDataIsCompared) {
  const std::string x = blk(800, 0), y = blk(500, 1), y2 = blk(500, 2);
  const std::vector<obj> past = {R(x), FM, FM, R(y), R(y), R(y), FM, FM};
  const std::string whole_differs =
      "a.tap b.tap differ: file 2, block 0, byte offset 0: sizes 500 and end\n"
      "summary: 1 of 3 files differ, 3 of 4 blocks\n";
  const std::string other_bytes =
      "a.tap b.tap differ: file 2, block 0, byte offset 0: sizes 500 and 500\n"
      "summary: 1 of 3 files differ, 1 of 2 blocks\n";
  // clang-format off
  const std::vector<pair_case> cases = {
      {"three blocks dropped after two marks", past, {R(x), FM, FM}, {}, whole_differs, 1, ""},
      {"the same with -E", past, {R(x), FM, FM}, {"-E"}, whole_differs, 1, ""},
      {"the same with --stop-at-marks", past, {R(x), FM, FM}, {"--stop-at-marks"},
       "summary: 0 of 1 files differ, 0 of 1 blocks\n", 0, ""},
      {"other bytes after two marks", {R(x), FM, FM, R(y), FM, FM}, {R(x), FM, FM, R(y2), FM, FM}, {}, other_bytes, 1,
       ""},
      {"other bytes after two marks, with --stop-at-marks", {R(x), FM, FM, R(y), FM, FM},
       {R(x), FM, FM, R(y2), FM, FM}, {"--stop-at-marks"}, "summary: 0 of 1 files differ, 0 of 1 blocks\n", 0, ""},
  };
  // clang-format on
  compare_pairs(cases);
}

TEST(ReelcmpPairs, Trouble) {
  std::string dir = e2e::scratch_dir();
  e2e::write_file(dir + "/a.tap", image({R(blk(800, 0)), FM, FM}));
  // an image cut off in the middle of its second record
  e2e::write_file(dir + "/cut.tap", image({R(blk(800, 0)), FM, "RAW:20030000616263"}));
  e2e::run_opts o;
  o.dir = dir;
  // clang-format off
  const std::vector<std::pair<args_t, std::string>> cases = {
      {{"a.tap"}, "reelcmp: two tapes are needed\nTry 'reelcmp --help' for more information.\n"},
      {{"a.tap", "a.tap", "-b"}, "reelcmp: option -b needs a value\nTry 'reelcmp --help' for more information.\n"},
      {{"--ending=yes", "a.tap", "a.tap"},
       "reelcmp: unknown option --ending=yes\nTry 'reelcmp --help' for more information.\n"},
      {{"a.tap", "none.tap"}, "reelcmp: cannot open none.tap: No such file or directory\n"},
      {{"a.tap", "cut.tap"}, "reelcmp: cut.tap: not read to the end of its data: damage at byte 812 of 819\n"},
  };
  // clang-format on
  for (const auto &[args, err] : cases) {
    auto r = e2e::run(e2e::bin("reelcmp"), args, o);
    EXPECT_EQ(r.status, 2) << args.back();
    EXPECT_EQ(r.err, err);
  }
}

}  // namespace
